/*
 * Runs connect, handshake, read, write and close on one socket, over whichever of the two optional
 * streams the constructor filled. A caller connects first, then shakes hands if the connection is
 * TLS, then reads and writes. Outcomes land in the caller's error_code instead of being thrown, so
 * that variable must outlive the awaited operation.
 */
#include "common/http/client_connection.hpp"

#include <openssl/ssl.h>
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quorvex::common::http::detail {

using tcp = asio::ip::tcp;

Conn::Conn(const asio::any_io_executor& ex, std::string origin, asio::ssl::context* tls)
    : origin(std::move(origin)) {
  if (tls) {
    tls_.emplace(ex, *tls);
  } else {
    plain_.emplace(ex);
  }
}

asio::awaitable<void> Conn::Connect(const std::vector<tcp::endpoint>& endpoints, error_code& ec) {
  co_await Tcp().async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> Conn::Handshake(error_code& ec) {
  // There is no plain branch here: calling this on a connection built without a TLS context would
  // dereference an empty optional.
  return tls_->async_handshake(asio::ssl::stream_base::client,
                               asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<std::size_t> Conn::ReadSome(asio::mutable_buffer into, error_code& ec) {
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  return tls_ ? tls_->async_read_some(into, token) : plain_->async_read_some(into, token);
}

asio::awaitable<std::size_t> Conn::Write(std::array<asio::const_buffer, 2> data, error_code& ec) {
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // async_write goes on until both buffers are sent or an error occurs, so the bytes behind them
  // must stay in place until it completes.
  return tls_ ? asio::async_write(*tls_, data, token) : asio::async_write(*plain_, data, token);
}

void Conn::Close() {
  // Without a close_notify OpenSSL would take the connection's session for a broken one and refuse
  // to resume it; a session whose connection failed in TLS itself was already refused when the
  // alert was sent.
  if (tls_) SSL_set_shutdown(tls_->native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  error_code ec;
  Tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
  Tcp().close();
}

bool Conn::LooksAlive() {
  auto& s = Tcp().socket();
  if (!s.is_open()) return false;
  // With a zero timeout poll returns at once: 0 means nothing is pending, while data, a hang-up or
  // a failed poll gives a nonzero result.
  pollfd p{s.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace quorvex::common::http::detail
