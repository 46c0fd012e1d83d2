// Fuzz target: an upstream MCP server's event stream, as the forwarding reads it.
//
// The input's first byte picks how the body travels (its value modulo 3: until the connection
// closes, with a Content-Length, or chunked in pieces of 1 + value / 3 bytes); the rest is the
// body. A loopback upstream answers a streamed request of the real HTTP client with it (both on
// the fuzzing thread), and the body is read as the relay of a call reads it: event by event
// (`SSEEventReader`, with its line, length and time limits), each event's data read as JSON,
// notifications and the upstream's own requests passed over, until an answer or an error.
//
// Properties: no sanitizer report; every read ends (the upstream closes after its answer); no
// event's data is longer than the body it came from, and the reader returns no more events than
// the body has lines.
#include <algorithm>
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

bool IsMessageToTheClient(const boost::json::value& event) {
  const auto* obj = event.if_object();
  return obj && obj->contains("method");
}

// Reads `body` as the relay of a call does, up to the call's answer.
asio::awaitable<void> Consume(common::http::Client& client, std::uint16_t port,
                              std::string_view body) {
  common::http::ClientRequest req;
  req.Method = "POST";
  req.URL = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  req.Header.Set("Accept", "application/json, text/event-stream");
  auto resp = co_await client.Stream(common::Context::Background(), std::move(req));
  if (!resp) fuzz::Fail("the upstream's answer did not arrive: " + resp.error().Message());

  const auto lines = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
  proxy::handler::SSEEventReader reader(std::move(*resp), std::chrono::seconds(2));
  for (std::size_t events = 1;; ++events) {
    auto data = co_await reader.Next();
    if (!data) co_return;
    if (data->size() > body.size()) fuzz::Fail("an event's data is longer than the body");
    if (events > lines) fuzz::Fail("more events than the body has lines");
    auto event = common::json::ParseGeneric(*data);
    if (event && IsMessageToTheClient(*event)) continue;
    if (event) (void)common::protocol::ResponseFromJson(*event);
    co_return;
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
