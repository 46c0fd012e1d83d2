#include "common/http/server.hpp"

#include <array>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>

#include "common/http/grammar.hpp"
#include "common/http/server_connection.hpp"
#include "common/http/server_state.hpp"

namespace quorvex::common::http {

const Error ErrServerClosed = NewError("http: Server closed");
const Error ErrClientGone = NewError("client closed the connection");
const Error ErrServerStopped = NewError("server stopped");
const Error ErrWriteTimeout = NewError("write to the client timed out");

using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace detail {

std::string FormatEndpoint(const tcp::endpoint& ep) {
  std::string out;
  if (ep.address().is_v6()) {
    out = "[" + ep.address().to_string() + "]:";
  } else {
    out = ep.address().to_string() + ":";
  }
  out += std::to_string(ep.port());
  return out;
}

}  // namespace detail

namespace {

constexpr auto kAwait = asio::use_awaitable;

using detail::Connection;
using detail::FormatEndpoint;
using detail::ServerState;

bool TemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::try_again || ec == asio::error::would_block ||
         ec == asio::error::interrupted || ec == asio::error::connection_reset ||
         ec.value() == ENFILE;
}

// A connection over the cap: answered at once without waiting for anything. The request that may
// already be there is taken first, so that closing does not reset the connection before the
// client has read the answer.
void Refuse(tcp::socket& socket) {
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 23\r\nConnection: close\r\n\r\n503 Service Unavailable";
  error_code ec;
  socket.non_blocking(true, ec);
  std::array<char, 4096> scratch;
  for (int i = 0; i < 16 && !ec; ++i) socket.read_some(asio::buffer(scratch), ec);
  socket.send(asio::buffer(kAnswer), 0, ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// Takes an accepted socket into service, or refuses it when the connection cap is reached.
void StartConnection(const std::shared_ptr<ServerState>& st, tcp::socket socket) {
  error_code ec;
  const auto cap = st->options.MaxConnections;
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(st->mu);
    if (cap == 0 || st->connections.size() < cap) {
      socket.set_option(tcp::no_delay(true), ec);
      conn = std::make_shared<Connection>(st, std::move(socket));
      st->connections.emplace(conn.get(), conn);
    }
  }
  if (!conn) {
    Refuse(socket);
    st->refusals.Warn("Connection refused, too many open connections",
                      {logger::Int("max_connections", static_cast<std::int64_t>(cap))});
    return;
  }
  auto conn_ex = conn->Executor();
  runtime::Spawn(conn_ex, Connection::Run(std::move(conn)));
}

// On the listener's own thread at Stop: the connections still waiting in the listen queue are
// taken (they are served, refused or closed like every other connection while the server stops)
// instead of being reset with the listener.
void CloseListener(const std::shared_ptr<ServerState>& st) {
  if (!st->acceptor) return;
  error_code ec;
  st->acceptor->cancel(ec);
  st->acceptor->non_blocking(true, ec);
  for (;;) {
    tcp::socket socket(st->pool.Next());
    st->acceptor->accept(socket, ec);
    if (ec) break;
    StartConnection(st, std::move(socket));
  }
  st->acceptor.reset();
}

}  // namespace

Server::Server(runtime::IoPool& pool, Handler& handler, ServerOptions options,
               logger::Logger logger)
    : state_(std::make_shared<ServerState>(pool, handler, std::move(options), std::move(logger))) {}

// A connection and the server's set hold each other until the connection's loop ends. A loop
// dropped unfinished with its pool (a stop that ran out of time) never ends, so the set lets go.
Server::~Server() {
  std::lock_guard lock(state_->mu);
  state_->connections.clear();
}

std::uint16_t Server::Port() const {
  return state_->port.load();
}

std::string Server::Address() const {
  std::lock_guard lock(state_->mu);
  return state_->address;
}

asio::awaitable<Error> Server::Listen() {
  auto st = state_;
  const std::string& addr = st->options.Addr;
  if (st->stopping.load()) co_return ErrServerClosed;
  auto split = SplitHostPort(addr);
  if (!split) co_return Errorf("listen tcp {}: missing port in address", addr);
  const std::string host(split->host);
  const std::string port_text(split->port);
  unsigned port = 0;
  auto [ptr, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc() || ptr != port_text.data() + port_text.size() || port > 65535) {
    co_return Errorf("listen tcp {}: invalid port {}", addr, port_text);
  }

  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), static_cast<std::uint16_t>(port));
    candidates.emplace_back(asio::ip::address_v4::any(), static_cast<std::uint16_t>(port));
  } else {
    tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(host, port_text, tcp::resolver::passive,
                                                   asio::redirect_error(kAwait, ec));
    if (ec) co_return Errorf("listen tcp {}: lookup {}: {}", addr, host, ec.message());
    // IPv4 first, as "localhost" is expected to mean 127.0.0.1.
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
    }
    for (const auto& r : results) {
      if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
    }
    if (candidates.empty()) co_return Errorf("listen tcp {}: no address for {}", addr, host);
  }

  Error last;
  for (const auto& ep : candidates) {
    tcp::acceptor acceptor(ex);
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      last = Errorf("listen tcp {}: socket: {}", addr, ec.message());
      continue;
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (host.empty() && ep.address().is_v6()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor.bind(ep, ec);
    if (ec) {
      last = Errorf("listen tcp {}: bind: {}", addr, ec.message());
      continue;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = Errorf("listen tcp {}: listen: {}", addr, ec.message());
      continue;
    }
    auto local = acceptor.local_endpoint(ec);
    {
      std::lock_guard lock(st->mu);
      st->address = FormatEndpoint(local);
    }
    st->port.store(local.port());
    st->acceptor.emplace(std::move(acceptor));
    {
      std::lock_guard lock(st->mu);
      st->acceptor_executor = ex;
    }
    co_return Error();
  }
  co_return last;
}

asio::awaitable<Error> Server::Serve() {
  auto st = state_;
  if (st->stopping.load()) co_return ErrServerClosed;
  if (!st->acceptor) co_return NewError("http: server is not listening");
  auto delay = std::chrono::milliseconds(0);
  for (;;) {
    // Stop destroys the listener on this executor; it may do so while this loop sleeps.
    if (st->stopping.load() || !st->acceptor) co_return ErrServerClosed;
    error_code ec;
    auto socket =
        co_await st->acceptor->async_accept(st->pool.Next(), asio::redirect_error(kAwait, ec));
    // A connection accepted as the stop began is still handled (it drains like the others).
    if (!ec) StartConnection(st, std::move(socket));
    if (st->stopping.load()) co_return ErrServerClosed;
    if (ec) {
      if (!TemporaryAcceptError(ec)) co_return Errorf("accept: {}", ec.message());
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      st->logger.Warn("HTTP accept failed, retrying",
                      {logger::String("error", ec.message()), logger::Duration("retry_in", delay)});
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::redirect_error(kAwait, ec));
      continue;
    }
    delay = std::chrono::milliseconds(0);
  }
}

asio::awaitable<Error> Server::ListenAndServe() {
  if (auto err = co_await Listen()) co_return err;
  co_return co_await Serve();
}

asio::awaitable<Error> Server::Stop(const common::Context& ctx) {
  auto st = state_;
  st->stopping.store(true);
  std::optional<asio::any_io_executor> acceptor_executor;
  {
    std::lock_guard lock(st->mu);
    acceptor_executor = st->acceptor_executor;
  }
  if (acceptor_executor) {
    // Closed on its own thread, so that it never outlives its io_context.
    asio::post(*acceptor_executor, [st] { CloseListener(st); });
  }
  for (auto& conn : st->Snapshot()) {
    asio::post(conn->Executor(), [conn] { conn->BeginShutdown(); });
  }
  // Poll for the connections to drain, as the connections run on other threads.
  auto interval = std::chrono::milliseconds(1);
  for (;;) {
    if (st->LiveConnections() == 0) co_return Error();
    if (auto err = ctx.Err()) {
      for (auto& conn : st->Snapshot()) {
        asio::post(conn->Executor(), [conn] { conn->Interrupt(); });
      }
      const auto last = std::chrono::steady_clock::now() + kLastAnswerGrace;
      while (st->LiveConnections() > 0 && std::chrono::steady_clock::now() < last) {
        co_await runtime::SleepFor(common::Context::Background(), std::chrono::milliseconds(5));
      }
      for (auto& conn : st->Snapshot()) {
        asio::post(conn->Executor(), [conn] { conn->ForceClose(); });
      }
      co_return err;
    }
    co_await runtime::SleepFor(ctx, interval);
    interval = std::min(interval * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace quorvex::common::http
