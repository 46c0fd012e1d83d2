#include "fuzz/fuzz_support.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quorvex::fuzz {

namespace asio = boost::asio;
using asio::ip::tcp;

void Fail(std::string_view what) {
  std::fprintf(stderr, "FUZZ FINDING: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

void PanicSink::Write(std::string_view entry) {
  // The marks are messages: the fields (from '{' on) may carry a client's bytes, such as the
  // headers of the authentication's debug line, which can spell a mark out.
  const std::string_view message = entry.substr(0, entry.find('{'));
  for (std::string_view mark :
       {"Unhandled exception in HTTP handler", "An unexpected error occurred"}) {
    if (message.find(mark) != std::string_view::npos) Fail(entry);
  }
}

common::logger::Logger PanicCheckingLogger() {
  common::logger::Config cfg;
  cfg.Level = "debug";
  auto logger =
      common::logger::Logger::NewWithSink(cfg, /*isDebug=*/true, std::make_shared<PanicSink>());
  if (!logger) Fail("cannot build the logger");
  return *logger;
}

void RunUntil(asio::io_context& io, const bool& done, std::chrono::milliseconds limit,
              std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done) {
    if (std::chrono::steady_clock::now() > deadline) Fail(what);
    io.run_one_for(std::chrono::milliseconds(100));
    if (io.stopped()) io.restart();
  }
}

std::string Exchange(asio::io_context& io, std::uint16_t port, std::string_view request,
                     std::chrono::milliseconds limit) {
  auto socket = std::make_shared<tcp::socket>(io);
  std::string answer;
  bool connected = false, read = false, written = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        boost::system::error_code ec;
        co_await socket->async_connect({asio::ip::address_v4::loopback(), port},
                                       asio::redirect_error(asio::use_awaitable, ec));
        if (ec) Fail("connect failed: " + ec.message());
        socket->set_option(tcp::no_delay(true), ec);
        connected = true;
      },
      asio::detached);
  RunUntil(io, connected, limit, "the server did not accept");

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char buf[16384];
        for (;;) {
          boost::system::error_code ec;
          auto n = co_await socket->async_read_some(asio::buffer(buf),
                                                    asio::redirect_error(asio::use_awaitable, ec));
          answer.append(buf, n);
          if (ec) break;
        }
        read = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // A server that refused the request may close before taking all of it: what it said
        // is still read.
        boost::system::error_code ec;
        co_await asio::async_write(*socket, asio::buffer(request.data(), request.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        socket->shutdown(tcp::socket::shutdown_send, ec);
        written = true;
      },
      asio::detached);
  RunUntil(io, read, limit, "the server neither answered nor closed the connection");
  // The writer may still hold the request; it ends once the closed socket fails its write.
  socket->close();
  RunUntil(io, written, limit, "the write did not end");
  return answer;
}

}  // namespace quorvex::fuzz
