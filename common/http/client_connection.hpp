// One connection of the HTTP client to an origin, plain or TLS. Every operation on its stream lives
// here, so that the exchange above speaks HTTP once for both kinds.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvex::common::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace detail {

class Conn {
 public:
  using error_code = boost::system::error_code;

  // With `tls`, the connection speaks TLS on top of TCP.
  Conn(const asio::any_io_executor& ex, std::string origin, asio::ssl::context* tls);

  // The TCP layer: deadlines (`expires_at`) apply to every operation below, TLS included.
  beast::tcp_stream& Tcp() { return tls_ ? tls_->next_layer() : *plain_; }
  // The TLS session of a TLS connection, else null.
  ssl_st* TlsHandle() { return tls_ ? tls_->native_handle() : nullptr; }

  asio::awaitable<void> Connect(const std::vector<asio::ip::tcp::endpoint>& endpoints,
                                error_code& ec);
  asio::awaitable<void> Handshake(error_code& ec);
  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer into, error_code& ec);
  asio::awaitable<std::size_t> Write(std::array<asio::const_buffer, 2> data, error_code& ec);

  // Closes the socket; pending operations complete with an error.
  void Close();

  // True when nothing arrived while idle: readable data or a pending end of stream on an idle
  // HTTP/1.1 connection means the server closed it (or spoke out of turn).
  bool LooksAlive();

  const std::string origin;
  beast::flat_buffer buffer;
  // When it was last parked in the pool.
  std::chrono::steady_clock::time_point idle_since;

 private:
  std::optional<beast::tcp_stream> plain_;
  std::optional<asio::ssl::stream<beast::tcp_stream>> tls_;
};

}  // namespace detail
}  // namespace quorvex::common::http
