// Fuzz target: an upstream MCP server's event stream, as the forwarding reads it.
//
// The input's first byte picks how the body travels (its value modulo 3: until the connection
// closes, with a Content-Length, or chunked in pieces of 1 + value / 3 bytes); the rest is the
// body. A loopback upstream answers a streamed request of the real HTTP client with it (both on
// the fuzzing thread), and the
// body is read as the forwarding does: event by event (`SSEEventReader`, with its line, length and
// time limits), each event's data read as JSON and as a JSON-RPC answer, notifications skipped,
// until an answer, an error or an elicitation question. After a question the stream is parked:
// the bytes read past it (`TakeBuffered`) and then the rest of the body are what the client
// receives.
//
// Properties: no sanitizer report; every read ends (the upstream closes after its answer);
// parking loses and repeats nothing: the buffered bytes and the rest are exactly the end of the
// body, and what comes before them ends with the blank line that ended the question's event.
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/client.hpp"
#include "common/json/json.hpp"
#include "common/protocol/jsonrpc.hpp"
#include "fuzz/fuzz_support.hpp"
#include "proxy/handler/sse.hpp"

namespace {

using namespace quorvex;
namespace asio = boost::asio;
using asio::ip::tcp;

// Answers every connection with the current answer and closes it, on the fuzzing thread.
class Upstream {
 public:
  explicit Upstream(asio::io_context& io) : acceptor_(io, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io, Serve(), asio::detached);
  }

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  void SetAnswer(std::string answer) { answer_ = std::move(answer); }

 private:
  asio::awaitable<void> Serve() {
    for (;;) {
      auto socket =
          std::make_shared<tcp::socket>(co_await acceptor_.async_accept(asio::use_awaitable));
      asio::co_spawn(acceptor_.get_executor(), Answer(socket, answer_), asio::detached);
    }
  }

  static asio::awaitable<void> Answer(std::shared_ptr<tcp::socket> socket, std::string answer) {
    boost::system::error_code ec;
    auto with = asio::redirect_error(asio::use_awaitable, ec);
    // The request head; the client sends no body.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await socket->async_read_some(asio::buffer(buf), with);
      if (ec) co_return;
      head.append(buf, n);
    }
    co_await asio::async_write(*socket, asio::buffer(answer), with);
    socket->shutdown(tcp::socket::shutdown_send, ec);
    // Closing only once the client is done keeps unread request bytes from turning the close
    // into a reset that could cut the answer short.
    while (!ec) co_await socket->async_read_some(asio::buffer(buf), with);
  }

  tcp::acceptor acceptor_;
  std::string answer_;
};

std::string Answer(std::uint8_t framing, std::string_view body) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
  switch (framing % 3) {
    case 0:
      out += "Connection: close\r\n\r\n";
      out += body;
      break;
    case 1:
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      out += body;
      break;
    default: {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      const std::size_t piece = 1 + framing / 3;
      for (std::size_t at = 0; at < body.size(); at += piece) {
        auto part = body.substr(at, piece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size;
        out += part;
        out += "\r\n";
      }
      out += "0\r\n\r\n";
      break;
    }
  }
  return out;
}

bool IsQuestion(const boost::json::value& event) {
  const auto* obj = event.if_object();
  const auto* method = obj ? obj->if_contains("method") : nullptr;
  return method && method->is_string() && method->get_string() == "elicitation/create";
}

bool IsNotification(const boost::json::value& event) {
  const auto* obj = event.if_object();
  const auto* id = obj ? obj->if_contains("id") : nullptr;
  return obj && obj->contains("method") && (!id || id->is_null());
}

// Reads `body` as the forwarding does; after a question, the parked part as the relay does.
asio::awaitable<void> Consume(common::http::Client& client, std::uint16_t port,
                              std::string_view body) {
  common::http::ClientRequest req;
  req.Method = "POST";
  req.URL = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  req.Header.Set("Accept", "application/json, text/event-stream");
  auto resp = co_await client.Stream(common::Context::Background(), std::move(req));
  if (!resp) fuzz::Fail("the upstream's answer did not arrive: " + resp.error().Message());

  proxy::handler::SSEEventReader reader(**resp, std::chrono::seconds(2));
  for (;;) {
    auto data = co_await reader.Next();
    if (!data) co_return;
    auto event = common::json::ParseGeneric(*data);
    if (event && IsQuestion(*event)) break;
    if (event && IsNotification(*event)) continue;
    if (event) (void)common::protocol::ResponseFromJson(*event);
    co_return;
  }

  std::string parked = reader.TakeBuffered();
  std::string chunk(4096, '\0');
  for (;;) {
    auto n = co_await (*resp)->Read(chunk.data(), chunk.size());
    if (!n) fuzz::Fail("reading the rest of a parked stream failed: " + n.error().Message());
    if (*n == 0) break;
    parked.append(chunk.data(), *n);
  }
  if (parked.size() > body.size() || !body.ends_with(parked)) {
    fuzz::Fail("the parked stream is not the end of the body");
  }
  // A question ended by the end of the body leaves nothing to park; otherwise the parked bytes
  // begin right after the blank line that ended it.
  if (parked.empty()) co_return;
  auto before = body.substr(0, body.size() - parked.size());
  if (!before.ends_with('\n')) fuzz::Fail("the parked stream begins inside a line");
  before.remove_suffix(1);
  auto start = before.rfind('\n');
  auto last = before.substr(start == std::string_view::npos ? 0 : start + 1);
  if (last.find_first_not_of(" \t\v\f\r") != std::string_view::npos) {
    fuzz::Fail("the parked stream does not begin right after the question's event");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context* io = new asio::io_context();
  static Upstream* upstream = new Upstream(*io);
  // No pooling: every answer ends its connection.
  static common::http::Client* client = new common::http::Client(common::http::ClientOptions{
      .Timeout = std::chrono::seconds(10), .MaxIdleConnsPerOrigin = 0, .Name = "upstream"});
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  upstream->SetAnswer(Answer(data[0], body));

  bool done = false;
  asio::co_spawn(
      *io,
      [&]() -> asio::awaitable<void> {
        co_await Consume(*client, upstream->Port(), body);
        done = true;
      },
      asio::detached);
  fuzz::RunUntil(*io, done, std::chrono::seconds(20), "reading the stream did not finish");
  return 0;
}
