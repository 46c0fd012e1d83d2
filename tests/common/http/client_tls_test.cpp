// https: certificate chain and name checks, the switch that turns them off, a private trust
// store, and connection reuse over TLS. Certificates are made fresh for each run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>

#include "common/http/client.hpp"
#include "common/http/tls_context.hpp"
#include "support/http_test_server.hpp"
#include "support/io_thread.hpp"
#include "support/test_certificates.hpp"

namespace quorvex::common::http {
namespace {

using ::testing::HasSubstr;
using testing::HttpTestServer;
using testing::MakeTestPKI;
using testing::RawResponse;
using ::testing::StartsWith;
using testing::TestExchange;
using testing::TestIoThread;
using testing::WriteTempFile;

// Runs a Client over https against test servers and checks what it accepts, what error text it
// gives and how often it has to connect or shake hands. MakeTestPKI supplies an authority and a
// server certificate: the server is given the certificate, and the client learns the authority
// from a file named in ClientOptions::CAFile. Accepted then counts connections and Resumed counts
// those that picked up an earlier TLS session. The last test goes below the client to
// SharedClientTLSContext, which hands out the contexts that clients share.
HttpTestServer::Handler Hello() {
  return [](TestExchange& x) -> asio::awaitable<void> {
    co_await x.Write(RawResponse(
        200, {{"X-Seen-Host", std::string(x.Request().Header.Get("Host"))}}, "secure hello"));
  };
}

TEST(ClientTLS, CertificateChecks) {
  auto pki = MakeTestPKI({"localhost"}, {"127.0.0.1"});
  // A second authority whose certificate names neither localhost nor 127.0.0.1. Trusting it makes
  // the chain check pass on the wrong_name server, so the name check alone decides there.
  auto other = MakeTestPKI({"other.example"}, {"10.9.9.9"});
  auto ca_file = WriteTempFile("ca.pem", pki.CA.CertPEM);
  auto other_ca_file = WriteTempFile("other-ca.pem", other.CA.CertPEM);
  HttpTestServer server(Hello(), &pki.Server);
  HttpTestServer wrong_name(Hello(), &other.Server);
  auto port = std::to_string(server.Port());
  auto wrong_port = std::to_string(wrong_name.Port());

  struct Case {
    std::string name;
    ClientOptions opts;
    std::string url;
    std::string error;  // empty: the exchange succeeds
  };
  // Left at the defaults: no CA file, so the freshly made test authority is unknown to the client.
  ClientOptions system_store;
  ClientOptions insecure;
  insecure.InsecureSkipVerify = true;
  ClientOptions trusting;
  trusting.CAFile = ca_file;
  ClientOptions trusting_other;
  trusting_other.CAFile = other_ca_file;
  const std::vector<Case> cases = {
      {"unknown authority", system_store, "https://127.0.0.1:" + port + "/",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"verification off", insecure, "https://127.0.0.1:" + port + "/", ""},
      {"trusted authority, address", trusting, "https://127.0.0.1:" + port + "/", ""},
      {"trusted authority, name", trusting, "https://localhost:" + port + "/", ""},
      {"other authority", trusting_other, "https://127.0.0.1:" + port + "/",
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"address not in certificate", trusting_other, "https://127.0.0.1:" + wrong_port + "/",
       "tls: failed to verify certificate: IP address mismatch"},
      {"name not in certificate", trusting_other, "https://localhost:" + wrong_port + "/",
       "tls: failed to verify certificate: hostname mismatch"},
      {"wrong name accepted when verification is off", insecure,
       "https://localhost:" + wrong_port + "/", ""},
  };
  TestIoThread loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each row starts without pooled connections, so a connection accepted under
    // one row's settings cannot serve the next row.
    Client client(c.opts);
    auto resp = loop.Run(client.Do(Context::Background(), ClientRequest{"GET", c.url, {}, ""}));
    if (c.error.empty()) {
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      EXPECT_EQ(resp->Body, "secure hello");
    } else {
      ASSERT_FALSE(resp.ok());
      // The whole message is compared. It starts with the method written as Get and the quoted
      // URL, which is built at run time because the port is only known then.
      EXPECT_EQ(resp.error().Message(), "Get \"" + c.url + "\": " + c.error);
    }
  }
}

TEST(ClientTLS, ConnectionIsReusedAndPlainHTTPIsRefused) {
  auto pki = MakeTestPKI({"localhost"}, {"127.0.0.1"});
  HttpTestServer server(Hello(), &pki.Server);
  TestIoThread loop;
  ClientOptions opts;
  opts.CAFile = WriteTempFile("ca.pem", pki.CA.CertPEM);
  Client client(opts);
  for (int i = 0; i < 3; ++i) {
    auto resp = loop.Run(
        client.Do(Context::Background(), ClientRequest{"GET", server.URL() + "/", {}, ""}));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
  }
  EXPECT_EQ(server.Accepted(), 1);

  // Same port, but the URL says http: the server does not answer plain HTTP.
  auto plain = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
  // The deadline keeps the test from hanging if the server stays silent. Just the failure is
  // checked, as its text depends on how the server reacts to bytes that are not TLS.
  auto resp = loop.Run(client.Do(Context::Background().WithTimeout(std::chrono::seconds(3)),
                                 ClientRequest{"GET", plain, {}, ""}));
  EXPECT_FALSE(resp.ok());
}

// Bodies in each framing over TLS, read whole and on demand. The test server closes without a
// close_notify, which still ends a body that runs to the end of the stream.
TEST(ClientTLS, BodyFramings) {
  auto pki = MakeTestPKI({"localhost"}, {"127.0.0.1"});
  // 307200 bytes need at least 19 TLS records, since one record carries at most 16384 bytes of
  // data, so the client has to join many of them.
  std::string big(300 * 1024, 'x');
  // Changes each seventh byte, such as 'a' at 0, 'h' at 7 and 'c' at 28, so that lost or swapped
  // parts of the body show up in the comparison.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // written one by one, a moment apart
    bool close_after;
    // The body expected after the framing is removed.
    std::string body;
  };
  // The chunked row sends its first chunk along with the head, then one chunk of 307200 bytes,
  // then the zero chunk that ends the body: 307203 bytes in total. The last row gives neither a
  // length nor chunks, so only the close tells the client that the body is complete.
  const std::vector<Case> cases = {
      {"large content-length", {RawResponse(200, {}, big)}, false, big},
      {"chunked in pieces",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + testing::Chunk("hel"),
        testing::Chunk(big), "0\r\n\r\n"},
       false,
       "hel" + big},
      {"until end of stream",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the ", "end"},
       true,
       "to the end"},
  };
  ClientOptions opts;
  opts.CAFile = WriteTempFile("ca.pem", pki.CA.CertPEM);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(
        [&c](TestExchange& x) -> asio::awaitable<void> {
          for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            // The pause lets the client read one piece before the next is sent, so it has to wait
            // in the middle of a body.
            if (i > 0) co_await x.Sleep(std::chrono::milliseconds(20));
            co_await x.Write(c.pieces[i]);
          }
          if (c.close_after) x.CloseAfter();
        },
        &pki.Server);
    TestIoThread loop;
    Client client(opts);
    ClientRequest req{"GET", server.URL() + "/body", {}, ""};

    auto whole = loop.Run(client.Do(Context::Background(), req));
    ASSERT_TRUE(whole.ok()) << whole.error().Message();
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 300 KB of text.
    EXPECT_TRUE(whole->Body == c.body) << "got " << whole->Body.size() << " bytes";

    auto pieces = loop.Run([&]() -> asio::awaitable<Result<std::string>> {
      auto s = co_await client.Stream(Context::Background(), req);
      if (!s.ok()) co_return s.error();
      std::string out;
      // With 1000 bytes at a time the large body takes at least 308 reads, so data left over from
      // one read must be kept for the next.
      char buf[1000];
      for (;;) {
        auto n = co_await (*s)->Read(buf, sizeof(buf));
        if (!n.ok()) co_return n.error();
        if (*n == 0) co_return out;
        out.append(buf, *n);
      }
    }());
    ASSERT_TRUE(pieces.ok()) << pieces.error().Message();
    EXPECT_TRUE(*pieces == c.body) << "got " << pieces->size() << " bytes";
    // Each row makes two requests, one through Do and one through Stream. They share a connection
    // unless the server closes it after the first answer.
    EXPECT_EQ(server.Accepted(), c.close_after ? 2 : 1);
  }
}

// A new connection to an origin the client spoke TLS with before resumes that session: one
// round trip and no certificate work instead of a full handshake.
TEST(ClientTLS, NewConnectionsResumeTheSession) {
  auto pki = MakeTestPKI({"localhost"}, {"127.0.0.1"});
  HttpTestServer server(
      [](TestExchange& x) -> asio::awaitable<void> {
        // The answer still goes out in full after this call. Closing each time forces a new
        // connection per request, which is where a session can be resumed.
        x.CloseAfter();
        co_await x.Write(RawResponse(200, {{"Connection", "close"}}, "bye"));
      },
      &pki.Server);
  TestIoThread loop;
  ClientOptions opts;
  opts.CAFile = WriteTempFile("ca.pem", pki.CA.CertPEM);
  Client client(opts);
  for (int i = 0; i < 3; ++i) {
    auto resp = loop.Run(
        client.Do(Context::Background(), ClientRequest{"GET", server.URL() + "/", {}, ""}));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
  }
  EXPECT_EQ(server.Accepted(), 3);
  // The first of the three connections has no session to resume and does the full handshake; the
  // other two resume.
  EXPECT_EQ(server.Resumed(), 2);
}

// Clients with the same TLS settings share one TLS context. Each keeps the sessions of its own
// connections, whatever other clients come and go meanwhile.
TEST(ClientTLS, SessionsStayWithTheirClientWhenAnotherSharesTheContext) {
  auto pki = MakeTestPKI({"localhost"}, {"127.0.0.1"});
  HttpTestServer server(
      [](TestExchange& x) -> asio::awaitable<void> {
        x.CloseAfter();
        co_await x.Write(RawResponse(200, {{"Connection", "close"}}, "bye"));
      },
      &pki.Server);
  TestIoThread loop;
  ClientOptions opts;
  opts.CAFile = WriteTempFile("ca.pem", pki.CA.CertPEM);
  // Returns nothing because ASSERT_TRUE needs a void function. A failed request leaves only this
  // lambda, and the test goes on to the counts below.
  auto get = [&](Client& c) {
    auto resp =
        loop.Run(c.Do(Context::Background(), ClientRequest{"GET", server.URL() + "/", {}, ""}));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
  };
  Client first(opts);
  // Held by pointer so that it can be destroyed between two requests of the first client. It sends
  // nothing itself, so the counts below belong to the first client.
  auto second = std::make_unique<Client>(opts);
  get(first);
  // The newer client goes; the older one still resumes its own session.
  second.reset();
  get(first);
  get(first);
  EXPECT_EQ(server.Accepted(), 3);
  EXPECT_EQ(server.Resumed(), 2);
}

TEST(ClientTLS, UnreadableCAFile) {
  ClientOptions opts;
  // The name appears in the error text of NewClient, which reads "failed to create vault HTTP
  // client".
  opts.Name = "vault";
  opts.CAFile = "/nonexistent/ca.pem";
  auto made = NewClient(opts);
  ASSERT_FALSE(made.ok());
  EXPECT_THAT(made.error().Message(),
              StartsWith("failed to create vault HTTP client: failed to load CA file "
                         "/nonexistent/ca.pem"));

  // A client built directly reports the same failure on each https request.
  TestIoThread loop;
  Client client(opts);
  auto resp = loop.Run(
      client.Do(Context::Background(), ClientRequest{"GET", "https://127.0.0.1:1/", {}, ""}));
  ASSERT_FALSE(resp.ok());
  // The CA failure is reported instead of a connection error for port 1, so the request fails over
  // its settings and not over the network.
  EXPECT_THAT(resp.error().Message(), HasSubstr("failed to load CA file"));
}

TEST(ClientTLS, ClientsWithTheSameSettingsShareOneContext) {
  auto pki = MakeTestPKI({"localhost"}, {"127.0.0.1"});
  auto other = MakeTestPKI({"other.example"}, {"10.9.9.9"});
  auto ca_file = WriteTempFile("ca.pem", pki.CA.CertPEM);
  auto other_ca_file = WriteTempFile("other-ca.pem", other.CA.CertPEM);

  auto made = SharedClientTLSContext({false, ca_file});
  auto made_again = SharedClientTLSContext({false, ca_file});
  ASSERT_TRUE(made.ok() && made_again.ok());
  std::shared_ptr<boost::asio::ssl::context> first = *made;
  EXPECT_EQ(made_again->get(), first.get());
  // The flag and the CA path both tell contexts apart. The first context is still held here, so
  // its address cannot be reused and a different pointer proves a different context.
  EXPECT_NE(SharedClientTLSContext({false, other_ca_file})->get(), first.get());
  EXPECT_NE(SharedClientTLSContext({true, ca_file})->get(), first.get());

  // No context outlives its last holder.
  std::weak_ptr<boost::asio::ssl::context> held = first;
  // Three owners hold the context: first, made and made_again. Assigning an error to a result
  // drops the pointer inside it, so expired() below shows that the sharing itself keeps nothing
  // alive.
  first.reset();
  made = NewError("released");
  made_again = NewError("released");
  EXPECT_TRUE(held.expired());

  auto missing = SharedClientTLSContext({false, "/nonexistent/ca.pem"});
  EXPECT_FALSE(missing.ok());
}

}  // namespace
}  // namespace quorvex::common::http
