// Requests and answers as they travel: methods, targets, headers, bodies in every framing, and
// the errors of requests that cannot be sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>

#include "common/http/client.hpp"
#include "support/http_test_server.hpp"
#include "support/io_thread.hpp"

namespace quorvex::common::http {
namespace {

using testing::Chunk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpTestServer;
using testing::RawResponse;
using ::testing::StartsWith;
using testing::TestExchange;
using testing::TestIoThread;

// Reads a streamed body in pieces of `piece` bytes.
asio::awaitable<Result<std::string>> ReadInPieces(StreamedResponse& body, std::size_t piece) {
  // Collects until the end or the first error. On an error the bytes gathered so far are dropped,
  // so a test that needs them has to run its own loop.
  std::string out;
  std::string buf(piece, '\0');
  for (;;) {
    auto got = co_await body.Read(buf.data(), buf.size());
    if (!got.ok()) co_return got.error();
    // A successful read of zero bytes marks the end of the body.
    if (*got == 0) co_return out;
    // EXPECT and not ASSERT, because a fatal assertion expands to a plain return, which a
    // coroutine may not contain.
    EXPECT_LE(*got, piece);
    out.append(buf.data(), *got);
  }
}

// A 404 is an answer and not an error: the client hands status, headers and body through and
// leaves the judgement to the caller.
TEST(ClientExchange, SendsRequestAsGivenAndPassesAnswerThrough) {
  HttpTestServer server([](TestExchange& x) -> asio::awaitable<void> {
    co_await x.Write(RawResponse(
        404, {{"Set-Cookie", "a=1"}, {"X-Trace", "t-1"}, {"set-cookie", "b=2"}}, "missing"));
  });
  TestIoThread loop;
  Client client;

  ClientRequest req;
  req.Method = "POST";
  // The escaped slash and the parameter without a value must reach the server unchanged, so the
  // client may neither decode nor normalize the target.
  req.URL = server.URL() + "/mcp/x?a=1&b=%2F&c";
  req.Header.Add("X-Multi", "1");
  req.Header.Add("X-Multi", "2");
  req.Header.Add("Content-Length", "999");  // replaced by the real length
  req.Body = "payload";
  auto resp = loop.Run(client.Do(Context::Background(), req));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();

  EXPECT_EQ(resp->StatusCode, 404);
  EXPECT_EQ(resp->Body, "missing");
  // Field names match without regard to case, so the two spellings form one list in the order
  // received.
  EXPECT_THAT(resp->Header.Values("Set-Cookie"), ElementsAre("a=1", "b=2"));
  EXPECT_EQ(resp->Header.Get("x-trace"), "t-1");

  auto got = server.Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Method, "POST");
  EXPECT_EQ(got[0].Target, "/mcp/x?a=1&b=%2F&c");
  EXPECT_EQ(got[0].Body, "payload");
  EXPECT_THAT(got[0].Header.Values("X-Multi"), ElementsAre("1", "2"));
  // "payload" has 7 bytes, and that single value takes the place of the 999 set by the caller.
  EXPECT_THAT(got[0].Header.Values("Content-Length"), ElementsAre("7"));
  EXPECT_EQ(got[0].Header.Get("Host"), "127.0.0.1:" + std::to_string(server.Port()));
}

TEST(ClientExchange, MethodsAndEmptyBodies) {
  HttpTestServer server(
      [](TestExchange& x) -> asio::awaitable<void> { co_await x.Write(RawResponse(200, {}, "")); });
  TestIoThread loop;
  Client client;
  struct Case {
    std::string method;
    std::string sent_method;
    std::string content_length;  // as the server saw it
  };
  // An empty method becomes GET, and other names are sent in the case given. With an empty body,
  // POST and PATCH still announce a length of 0, while the other methods send no length at all.
  for (const auto& c : std::vector<Case>{{"", "GET", ""},
                                         {"delete", "delete", ""},
                                         {"POST", "POST", "0"},
                                         {"PATCH", "PATCH", "0"},
                                         {"TRACE", "TRACE", ""}}) {
    ClientRequest req;
    req.Method = c.method;
    req.URL = server.URL() + "/";
    auto resp = loop.Run(client.Do(Context::Background(), req));
    ASSERT_TRUE(resp.ok()) << c.method << ": " << resp.error().Message();
    // One server serves all rows and its list keeps growing, so the request just made is the last
    // entry.
    auto got = server.Received().back();
    EXPECT_EQ(got.Method, c.sent_method);
    EXPECT_EQ(std::string(got.Header.Get("Content-Length")), c.content_length) << c.method;
  }
}

// The same answers read whole and read on demand in small pieces.
TEST(ClientExchange, BodyFramings) {
  struct Case {
    std::string name;
    std::string method;
    std::string raw;  // what the server writes
    bool close_after;
    int status;
    std::string body;
  };
  std::string big(200 * 1024, 'x');
  // Every seventh byte is overwritten with a letter that depends on its position, so lost or
  // swapped pieces show up: index 7 becomes 'h', 14 becomes 'o' and 28 becomes 'c', as 28 % 26 is
  // 2.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  // Each row ends its body in another way. In the chunked row "hel", "lo" and " world" join to
  // "hello world", with the extension and the trailer left out of the body. HEAD announces 10
  // bytes but has no body to wait for, and the 100 answer must be skipped in favour of the 201.
  const std::vector<Case> cases = {
      {"content-length", "GET", RawResponse(200, {}, "hello world"), false, 200, "hello world"},
      {"large content-length", "GET", RawResponse(200, {}, big), false, 200, big},
      {"chunked with extension and trailer", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk("hel") +
           "2;ext=1\r\nlo\r\n" + Chunk(" world") + "0\r\nX-Trailer: t\r\n\r\n",
       false, 200, "hello world"},
      {"chunked large", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk(big.substr(0, 70000)) +
           Chunk(big.substr(70000)) + Chunk(""),
       false, 200, big},
      {"until end of stream", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", true,
       200, "to the end"},
      {"no content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, ""},
      {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", false, 200, ""},
      {"interim answer first", "POST",
       "HTTP/1.1 100 Continue\r\n\r\n" + RawResponse(201, {}, "made"), false, 201, "made"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to the current row, which outlives the server because the server is local
    // to the loop body.
    HttpTestServer server([&c](TestExchange& x) -> asio::awaitable<void> {
      co_await x.Write(c.raw);
      // Without a length or chunks only the closing of the connection ends the body, so that row
      // needs it.
      if (c.close_after) x.CloseAfter();
    });
    TestIoThread loop;
    Client client;
    ClientRequest req{c.method, server.URL() + "/body", {}, ""};

    auto whole = loop.Run(client.Do(Context::Background(), req));
    ASSERT_TRUE(whole.ok()) << whole.error().Message();
    EXPECT_EQ(whole->StatusCode, c.status);
    // Compared with == inside EXPECT_TRUE so that a mismatch reports a byte count instead of
    // printing two bodies of 200 KiB.
    EXPECT_TRUE(whole->Body == c.body) << "got " << whole->Body.size() << " bytes";

    // The same request again, now through Stream. Pieces of 3 bytes are smaller than what usually
    // arrives at once, so the client must keep the surplus for the following reads.
    auto pieces = loop.Run([&]() -> asio::awaitable<Result<std::string>> {
      auto s = co_await client.Stream(Context::Background(), req);
      if (!s.ok()) co_return s.error();
      EXPECT_EQ((*s)->StatusCode(), c.status);
      co_return co_await ReadInPieces(**s, 3);
    }());
    ASSERT_TRUE(pieces.ok()) << pieces.error().Message();
    EXPECT_TRUE(*pieces == c.body) << "got " << pieces->size() << " bytes";
  }
}

// Answers written in several pieces a moment apart, and a head larger than one read: each read
// takes the parser on from where the last one left it, in the head, a chunk or a plain body.
TEST(ClientExchange, AnswersArrivingInPieces) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool close_after;
    std::size_t fields;  // header fields of the answer
    std::string body;
  };
  std::string many_fields;
  std::size_t field_count = 0;
  // A field takes 1013 to 1015 bytes, depending on the digits of its number, so the loop stops
  // after 202 fields, the last being X-Field-201. With Content-Length added, the answer in the
  // last row has 203.
  while (many_fields.size() < 200 * 1024) {
    many_fields +=
        "X-Field-" + std::to_string(field_count++) + ": " + std::string(1000, 'v') + "\r\n";
  }
  // The cuts fall where a parser is easily confused: inside a field name, between a CR and its LF,
  // and between a chunk size and its line end. In the second row the pieces still add up to a
  // chunk of 5, "hello", one of 3, "!!!", and the last chunk.
  const std::vector<Case> cases = {
      {"head cut inside a field and its blank line",
       {"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 5\r\n\r", "\nhel", "lo"},
       false,
       1,
       "hello"},
      {"chunk sizes, data and line ends apart",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5", "\r\nhel", "lo\r",
        "\n3\r\n!!!\r\n0\r", "\n\r\n"},
       false,
       1,
       "hello!!!"},
      {"interim answer apart from the final one",
       {"HTTP/1.1 100 Continue\r\n\r\n", RawResponse(201, {}, "made")},
       false,
       1,
       "made"},
      {"body up to the end of the stream in pieces",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto ", "the ", "end"},
       true,
       1,
       "to the end"},
      {"head larger than one read",
       {"HTTP/1.1 200 OK\r\n" + many_fields + "Content-Length: 4\r\n\r\nbody"},
       false,
       field_count + 1,
       "body"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server([&c](TestExchange& x) -> asio::awaitable<void> {
      for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        // The pause makes it likely that each piece reaches the client in a read of its own
        // instead of being merged with the one before.
        if (i > 0) co_await x.Sleep(std::chrono::milliseconds(20));
        co_await x.Write(c.pieces[i]);
      }
      if (c.close_after) x.CloseAfter();
    });
    TestIoThread loop;
    Client client;
    ClientRequest req{"GET", server.URL() + "/pieces", {}, ""};

    auto whole = loop.Run(client.Do(Context::Background(), req));
    ASSERT_TRUE(whole.ok()) << whole.error().Message();
    EXPECT_EQ(whole->Body, c.body);
    // Counts the fields of the final answer alone; an interim answer must not add to them.
    EXPECT_EQ(whole->Header.size(), c.fields);
    // Only the row with the large head has more than one field. Its last numbered field is checked
    // in full, since a head spread over several reads could lose or damage it.
    if (c.fields > 1) {
      EXPECT_EQ(whole->Header.Get("X-Field-" + std::to_string(field_count - 1)),
                std::string(1000, 'v'));
    }

    auto pieces = loop.Run([&]() -> asio::awaitable<Result<std::string>> {
      auto s = co_await client.Stream(Context::Background(), req);
      if (!s.ok()) co_return s.error();
      co_return co_await ReadInPieces(**s, 3);
    }());
    ASSERT_TRUE(pieces.ok()) << pieces.error().Message();
    EXPECT_EQ(*pieces, c.body);
  }
}

TEST(ClientExchange, HeadOverTheLimitIsAnError) {
  std::string fields;
  // Builds a head of more than 1100 KiB. The previous test has 200 KiB accepted, so the client's
  // limit lies between the two sizes.
  for (int i = 0; fields.size() < 1100 * 1024; ++i) {
    fields += "X-Field-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
  }
  HttpTestServer server([&fields](TestExchange& x) -> asio::awaitable<void> {
    co_await x.Write("HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 0\r\n\r\n");
  });
  TestIoThread loop;
  Client client;
  ClientRequest req{"GET", server.URL() + "/huge-head", {}, ""};
  auto resp = loop.Run(client.Do(Context::Background(), req));
  ASSERT_FALSE(resp.ok());
  // The failure is reported as one of reading the response, with the usual method and URL in
  // front, and no partial answer is returned.
  EXPECT_EQ(resp.error().Message(),
            "Get \"" + req.URL + "\": read response: header limit exceeded");
}

// A body that breaks off must never pass for a complete one, whether 90 of 100 bytes are missing,
// the last chunk does not come or a chunk size is not hexadecimal.
TEST(ClientExchange, PeerFailingMidBodyIsAnError) {
  struct Case {
    std::string name;
    std::string raw;
    std::string first_bytes;
  };
  for (const auto& c : std::vector<Case>{
           {"short content-length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
            "0123456789"},
           {"chunked without last chunk",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk("0123456789"),
            "0123456789"},
           {"broken chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", ""},
       }) {
    SCOPED_TRACE(c.name);
    HttpTestServer server([&c](TestExchange& x) -> asio::awaitable<void> {
      co_await x.Write(c.raw);
      x.CloseAfter();
    });
    TestIoThread loop;
    Client client;
    ClientRequest req{"GET", server.URL() + "/cut", {}, ""};

    auto whole = loop.Run(client.Do(Context::Background(), req));
    ASSERT_FALSE(whole.ok());
    // Read whole, the answer becomes an error altogether; the bytes that did arrive are not handed
    // out.
    EXPECT_THAT(whole.error().Message(), StartsWith("Get \"" + req.URL + "\": read body: "));

    // Streamed, the caller first gets the bytes that arrived and then the error. The loop keeps
    // both, which ReadInPieces would not.
    auto [first, rest] = loop.Run([&]() -> asio::awaitable<std::pair<std::string, Error>> {
      auto s = co_await client.Stream(Context::Background(), req);
      if (!s.ok()) co_return std::pair{std::string(), s.error()};
      std::string got;
      char buf[64];
      for (;;) {
        auto n = co_await (*s)->Read(buf, sizeof(buf));
        if (!n.ok()) co_return std::pair{got, n.error()};
        // A clean end returns an empty Error, so the assertion on rest fails if the client takes
        // the cut for the end of the body.
        if (*n == 0) co_return std::pair{got, Error()};
        got.append(buf, *n);
      }
    }());
    EXPECT_EQ(first, c.first_bytes);
    ASSERT_TRUE(rest);
    EXPECT_THAT(rest.Message(), HasSubstr("read body: "));
  }
}

TEST(ClientExchange, ResolvesHostNames) {
  HttpTestServer server([](TestExchange& x) -> asio::awaitable<void> {
    co_await x.Write(RawResponse(200, {}, "named"));
  });
  TestIoThread loop;
  Client client;
  auto url = "http://localhost:" + std::to_string(server.Port()) + "/";
  auto resp = loop.Run(client.Do(Context::Background(), ClientRequest{"GET", url, {}, ""}));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->Body, "named");
  // Host carries the name from the URL, not the address it was resolved to.
  EXPECT_EQ(server.Received().at(0).Header.Get("Host"),
            "localhost:" + std::to_string(server.Port()));
}

TEST(ClientExchange, ProxySettingsOfTheEnvironmentAreIgnored) {
  HttpTestServer server([](TestExchange& x) -> asio::awaitable<void> {
    co_await x.Write(RawResponse(200, {}, "direct"));
  });
  TestIoThread loop;
  Client client;
  const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "ALL_PROXY"};
  // A client that followed these variables would connect to port 1 instead of the test server.
  for (const char* name : names) setenv(name, "http://127.0.0.1:1", 1);
  auto resp =
      loop.Run(client.Do(Context::Background(), ClientRequest{"GET", server.URL() + "/x", {}, ""}));
  // Removed before the first assertion, because a failing ASSERT returns at once and would leave
  // the variables set for later tests in the process.
  for (const char* name : names) unsetenv(name);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->Body, "direct");
  // A request through a proxy would carry the absolute URL as its target; the bare path shows a
  // direct one.
  EXPECT_EQ(server.Received().at(0).Target, "/x");
}

TEST(ClientExchange, ConnectionRefusedNamesMethodAndURL) {
  // A port that was free a moment ago: nothing listens there.
  std::uint16_t port;
  {
    asio::io_context io;
    // Port 0 lets the system choose a free port, and the acceptor gives it up when the block ends.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  TestIoThread loop;
  Client client;
  auto url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  auto resp = loop.Run(client.Do(Context::Background(), ClientRequest{"POST", url, {}, "{}"}));
  ASSERT_FALSE(resp.ok());
  // The text gives the method in title case, the URL as passed and then the address that was
  // dialed.
  EXPECT_EQ(resp.error().Message(), "Post \"" + url + "\": dial tcp 127.0.0.1:" +
                                        std::to_string(port) + ": connection refused");
}

TEST(ClientExchange, RequestsThatCannotBeSent) {
  HttpTestServer server(
      [](TestExchange& x) -> asio::awaitable<void> { co_await x.Write(RawResponse(200, {}, "")); });
  TestIoThread loop;
  Client client;
  struct Case {
    std::string name;
    ClientRequest req;
    std::string want;  // expected error text after the method and URL
  };
  auto base = server.URL();
  // The expected texts are compared as prefixes. Those ending in a colon and a space leave the
  // parser's own reason open, while the others fix the wording.
  std::vector<Case> cases = {
      {"no scheme", {"GET", "://nohost/x", {}, ""}, "parse \"://nohost/x\": "},
      {"relative", {"GET", "/only/a/path", {}, ""}, "parse \"/only/a/path\": "},
      {"empty host", {"GET", "http:///x", {}, ""}, "parse \"http:///x\": missing host"},
      {"bad scheme", {"GET", "ftp://host/x", {}, ""}, "unsupported protocol scheme \"ftp\""},
      {"bad port", {"GET", "http://host:99999/", {}, ""}, "parse \"http://host:99999/\": "},
      // Boost.URL alone reads these as port 8 with the path "x/mcp", and port 80 with "abc".
      {"letters in the port",
       {"GET", "http://127.0.0.1:8x/mcp", {}, ""},
       "parse \"http://127.0.0.1:8x/mcp\": invalid port \":8x\" after host"},
      {"text after the port",
       {"GET", "http://user@host:80abc", {}, ""},
       "parse \"http://user@host:80abc\": invalid port \":80abc\" after host"},
      {"open bracket", {"GET", "http://[::1/", {}, ""}, "parse \"http://[::1/\": "},
      {"space in path", {"GET", base + "/a b", {}, ""}, "parse \"" + base + "/a b\": "},
      {"bad method", {"GE T", base + "/", {}, ""}, "invalid method \"GE T\""},
      // HTTP forbids it; the request serializer threw on it.
      {"TRACE with a body",
       {"TRACE", base + "/", {}, "payload"},
       "a TRACE request carries no body"},
  };
  // Header fields are set through Add, so these two rows are completed after construction and then
  // appended.
  Case crlf{"value with line break",
            {"GET", base + "/", {}, ""},
            "invalid header field value for \"X-Secret\""};
  // The line break would let the value start a header field of its own. The error may name the
  // field but not its value, which the loop below checks for each row.
  crlf.req.Header.Add("X-Secret", "s3cr3t\r\nX-Evil: 1");
  cases.push_back(crlf);
  Case name{"bad name", {"GET", base + "/", {}, ""}, "invalid header field name \"X Bad\""};
  name.req.Header.Add("X Bad", "1");
  cases.push_back(name);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = loop.Run(client.Do(Context::Background(), c.req));
    ASSERT_FALSE(resp.ok());
    // Error texts show the method with its first letter kept and the rest in lower case, so "GE T"
    // appears as "Ge t" and TRACE as "Trace".
    const std::string op = c.req.Method == "GE T"    ? "Ge t"
                           : c.req.Method == "TRACE" ? "Trace"
                                                     : "Get";
    auto prefix = op + " \"" + c.req.URL + "\": ";
    EXPECT_THAT(resp.error().Message(), StartsWith(prefix + c.want));
    EXPECT_THAT(resp.error().Message(), ::testing::Not(HasSubstr("s3cr3t")));
  }
  // Several rows point at the running server, so an empty list shows that those requests were
  // turned down before anything was sent.
  EXPECT_TRUE(server.Received().empty());
}

}  // namespace
}  // namespace quorvex::common::http
