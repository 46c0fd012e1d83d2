#include "common/http/client.hpp"

#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/http/exchange_observer.hpp"
#include "common/http/tls_context.hpp"
#include "common/http/url.hpp"

namespace quorvex::common::http {

const Error ErrBodyClosed = NewError("http: read on closed response body");

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr std::size_t kFirstStep = 4 * 1024;
constexpr std::size_t kBodyStep = 256 * 1024;
constexpr std::size_t kMaxAnnounced = 8 << 20;
constexpr std::size_t kForeignChunk = 64 * 1024;
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;
// Reads take what the connection's buffer has room for, within these bounds.
constexpr std::size_t kMinRead = 512;
constexpr std::size_t kMaxRead = 64 * 1024;

// "Get", "Post": the operation name that starts every error text.
std::string OpName(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (i == 0 && c >= 'a' && c <= 'z') out[i] = static_cast<char>(c - 32);
    if (i > 0 && c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + 32);
  }
  return out;
}

// System texts start with a capital ("Connection refused"); error chains read in lower case.
std::string EcText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] + 32);
  }
  return m;
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// A field value may not carry control bytes other than tab: CR or LF would end the field and let
// the value (which can hold user-supplied secrets) add fields or whole requests.
bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool IsIdempotent(bhttp::verb v) {
  switch (v) {
    case bhttp::verb::get:
    case bhttp::verb::head:
    case bhttp::verb::options:
    case bhttp::verb::trace:
    case bhttp::verb::put:
    case bhttp::verb::delete_:
      return true;
    default:
      return false;
  }
}

// The failures of a connection that the server closed: what a stale pooled connection shows.
bool IsConnectionLoss(const error_code& ec) {
  return ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::error::not_connected ||
         ec == ssl::error::stream_truncated;
}

struct ReadOutcome {
  std::size_t n = 0;
  Error err;
};

}  // namespace

namespace detail {

// One connection to an origin, plain or TLS.
class Conn {
 public:
  Conn(const asio::any_io_executor& ex, std::string origin, ssl::context* tls)
      : origin(std::move(origin)), idle_timer(ex) {
    if (tls) {
      tls_.emplace(ex, *tls);
    } else {
      plain_.emplace(ex);
    }
  }

  beast::tcp_stream& Tcp() { return tls_ ? tls_->next_layer() : *plain_; }
  ssl::stream<beast::tcp_stream>* Tls() { return tls_ ? &*tls_ : nullptr; }

  // The connection's bytes whatever its kind, so that the HTTP framing above exists once.
  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer into, error_code& ec) {
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    return tls_ ? tls_->async_read_some(into, token) : plain_->async_read_some(into, token);
  }
  asio::awaitable<std::size_t> Write(std::array<asio::const_buffer, 2> data, error_code& ec) {
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    return tls_ ? asio::async_write(*tls_, data, token) : asio::async_write(*plain_, data, token);
  }

  // Closes the socket; pending operations complete with an error.
  void Close() {
    // Without a close_notify OpenSSL would take the connection's session for a broken one and
    // refuse to resume it; a session whose connection failed in TLS itself was already refused
    // when the alert was sent.
    if (tls_) SSL_set_shutdown(tls_->native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    error_code ec;
    Tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    Tcp().close();
  }

  // True when nothing arrived while idle: readable data or a pending end of stream on an idle
  // HTTP/1.1 connection means the server closed it (or spoke out of turn).
  bool LooksAlive() {
    auto& s = Tcp().socket();
    if (!s.is_open()) return false;
    pollfd p{s.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  const std::string origin;
  beast::flat_buffer buffer;
  asio::steady_timer idle_timer;
  std::uint64_t idle_gen = 0;  // changes whenever the connection enters or leaves the pool

 private:
  std::optional<beast::tcp_stream> plain_;
  std::optional<ssl::stream<beast::tcp_stream>> tls_;
};

// The idle connections of one I/O context, per origin.
class PoolShard : public std::enable_shared_from_this<PoolShard> {
 public:
  PoolShard(asio::any_io_executor ex, std::size_t max_idle, Nanos idle_timeout)
      : ex_(std::move(ex)), max_idle_(max_idle), idle_timeout_(idle_timeout) {}

  const asio::any_io_executor& executor() const { return ex_; }

  // The most recently parked live connection to `origin`, or null.
  std::shared_ptr<Conn> Take(const std::string& origin) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(origin);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      auto c = std::move(list.back());
      list.pop_back();
      Unwatch(*c);
      if (c->LooksAlive()) return c;
      c->Close();
    }
    return nullptr;
  }

  void Put(std::shared_ptr<Conn> c) {
    std::lock_guard lock(mu_);
    auto& list = idle_[c->origin];
    if (closed_ || list.size() >= max_idle_) {
      c->Close();
      return;
    }
    auto gen = ++c->idle_gen;
    std::weak_ptr<PoolShard> weak = weak_from_this();
    // Readable while idle means closed by the server: drop it at once.
    c->Tcp().socket().async_wait(tcp::socket::wait_read, [weak, c, gen](const error_code&) {
      if (auto self = weak.lock()) self->Evict(c, gen);
    });
    c->idle_timer.expires_after(idle_timeout_);
    c->idle_timer.async_wait([weak, c, gen](const error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->Evict(c, gen);
    });
    list.push_back(std::move(c));
  }

  void CloseAll() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [origin, list] : idle_) {
      for (auto& c : list) {
        Unwatch(*c);
        c->Close();
      }
    }
    idle_.clear();
  }

 private:
  // Removes `c` when it still sits in the pool in the same turn (`gen`).
  void Evict(const std::shared_ptr<Conn>& c, std::uint64_t gen) {
    std::lock_guard lock(mu_);
    if (c->idle_gen != gen) return;
    auto& list = idle_[c->origin];
    list.erase(std::remove(list.begin(), list.end(), c), list.end());
    Unwatch(*c);
    c->Close();
  }

  static void Unwatch(Conn& c) {
    ++c.idle_gen;
    error_code ec;
    c.Tcp().socket().cancel(ec);
    c.idle_timer.cancel();
  }

  asio::any_io_executor ex_;
  const std::size_t max_idle_;
  const Nanos idle_timeout_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Conn>>> idle_;
  bool closed_ = false;
};

class ClientImpl {
 public:
  explicit ClientImpl(ClientOptions o) : opts(std::move(o)) {
    auto made = SharedClientTLSContext({opts.InsecureSkipVerify, opts.CAFile});
    if (made.ok()) {
      tls = std::move(*made);
      // The sessions of finished handshakes are kept per origin and offered by the next
      // connection, which then resumes instead of running a full handshake.
      SSL_CTX* ctx = tls->native_handle();
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      SSL_CTX_sess_set_new_cb(ctx, &ClientImpl::OnNewSession);
      SSL_CTX_set_ex_data(ctx, ContextIndex(), this);
    } else {
      tls_error = made.error();
    }
  }

  ~ClientImpl() {
    if (tls) SSL_CTX_set_ex_data(tls->native_handle(), ContextIndex(), nullptr);
    for (auto& [origin, session] : sessions_) SSL_SESSION_free(session);
  }

  // Offers the last session of `origin` to a connection about to shake hands; `origin` must live
  // as long as the connection (the connection's own member).
  void OfferSession(SSL* ssl, const std::string& origin) {
    SSL_set_ex_data(ssl, ConnectionIndex(), const_cast<std::string*>(&origin));
    std::lock_guard lock(sessions_mu_);
    if (auto it = sessions_.find(origin); it != sessions_.end()) SSL_set_session(ssl, it->second);
  }

  std::shared_ptr<PoolShard> ShardFor(const asio::any_io_executor& ex) {
    auto* key = &asio::query(ex, asio::execution::context);
    std::lock_guard lock(mu_);
    for (auto& [k, shard] : shards_) {
      if (k == key) return shard;
    }
    auto shard = std::make_shared<PoolShard>(ex, opts.MaxIdleConnsPerOrigin, opts.IdleConnTimeout);
    shards_.emplace_back(key, shard);
    return shard;
  }

  // Closes every idle connection on its own context; connections still in use are closed
  // instead of pooled when their exchange ends.
  void Shutdown() {
    std::lock_guard lock(mu_);
    for (auto& [k, shard] : shards_) {
      asio::post(shard->executor(), [shard] { shard->CloseAll(); });
    }
    shards_.clear();
  }

  const ClientOptions opts;
  std::shared_ptr<ssl::context> tls;
  Error tls_error;

 private:
  static int ContextIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }
  static int ConnectionIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }
  // OpenSSL hands over each new session (in TLS 1.3 the tickets come after the handshake, with
  // the first answer); 1 keeps the reference.
  static int OnNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* self =
        static_cast<ClientImpl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ContextIndex()));
    auto* origin = static_cast<const std::string*>(SSL_get_ex_data(ssl, ConnectionIndex()));
    if (!self || !origin) return 0;
    std::lock_guard lock(self->sessions_mu_);
    auto [it, added] = self->sessions_.try_emplace(*origin, session);
    if (!added) {
      SSL_SESSION_free(it->second);
      it->second = session;
    }
    return 1;
  }

  std::mutex sessions_mu_;
  std::unordered_map<std::string, SSL_SESSION*> sessions_;
  std::mutex mu_;
  std::vector<std::pair<asio::execution_context*, std::shared_ptr<PoolShard>>> shards_;
};

// One request and its answer. Everything but the atomic flag is touched on `ex` only.
struct Exchange {
  enum class Phase { kHead, kBody };

  std::shared_ptr<ClientImpl> client;
  asio::any_io_executor ex;
  std::shared_ptr<PoolShard> shard;
  std::string op;
  std::string url;
  ParsedURL target;
  bhttp::request<bhttp::string_body> req;
  std::string head;  // the request line and fields of `req` as sent
  std::optional<Clock::time_point> deadline;
  bool deadline_from_timeout = false;

  std::shared_ptr<Conn> conn;
  std::shared_ptr<tcp::resolver> resolver;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  CancelRegistration cancel_reg;
  bool busy = false;      // an operation on `conn` or `resolver` is pending
  bool finished = false;  // the body was read to its end
  Error aborted;          // ErrCanceled or ErrBodyClosed once the exchange was stopped from outside
  Error failed;           // the first failure, repeated to later reads
  std::atomic<bool> close_requested{false};
  // Set once the body was read to its end and the connection handed back: closing then has
  // nothing left to stop.
  std::atomic<bool> done{false};
  std::vector<char> scratch;  // body bytes on their way to a reader on another context

  int status = 0;
  Headers header;

  // The URL's query values are redacted: injected secrets travel there.
  Error Wrap(const Error& cause) const {
    return Errorf("{} \"{}\": {}", op, RedactURL(url), cause);
  }

  bool DeadlinePassed() const { return deadline && Clock::now() >= *deadline; }

  // Stops the exchange from outside (cancellation, Close). Runs on `ex`.
  void Abort(const Error& why) {
    if (finished || aborted || failed) return;
    aborted = why;
    cancel_reg.Reset();
    if (resolver) resolver->cancel();
    if (conn) {
      conn->Close();
      if (!busy) conn.reset();
    }
  }

  void ApplyDeadline() {
    if (deadline) {
      conn->Tcp().expires_at(*deadline);
    } else {
      conn->Tcp().expires_never();
    }
  }

  // The cause of a failed operation, and the end of the connection.
  Error Fail(const error_code& ec, std::string_view what, Phase phase) {
    if (aborted) return End(aborted);
    if (ec == beast::error::timeout || DeadlinePassed()) {
      return End(deadline_from_timeout
                     ? Errorf("{} (Client.Timeout exceeded while {})", ErrDeadlineExceeded,
                              phase == Phase::kHead ? "awaiting headers" : "reading body")
                     : ErrDeadlineExceeded);
    }
    if (ec == bhttp::error::partial_message ||
        (phase == Phase::kBody && ec == ssl::error::stream_truncated)) {
      return End(Errorf("{}: unexpected EOF", what));
    }
    return End(Errorf("{}: {}", what, EcText(ec)));
  }

  Error End(const Error& cause) {
    if (conn) {
      conn->Close();
      conn.reset();
    }
    cancel_reg.Reset();
    failed = Wrap(cause);
    return failed;
  }

  // The body is complete: the connection goes back to the pool when both sides allow it.
  void Finish() {
    finished = true;
    done.store(true, std::memory_order_release);
    cancel_reg.Reset();
    if (!conn) return;
    if (parser->keep_alive() && req.keep_alive() && conn->buffer.size() == 0 && !aborted) {
      conn->Tcp().expires_never();
      shard->Put(std::move(conn));
    } else {
      conn->Close();
    }
    conn.reset();
  }

  asio::awaitable<Error> Connect() {
    if (target.TLS && !client->tls) co_return Wrap(client->tls_error);
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    if (target.HostIsAddress) {
      endpoints.emplace_back(asio::ip::make_address(target.Host, ec), target.Port);
    } else {
      resolver = std::make_shared<tcp::resolver>(ex);
      std::optional<asio::steady_timer> limit;
      if (deadline) {
        limit.emplace(ex, *deadline);
        limit->async_wait([r = resolver](const error_code& e) {
          if (!e) r->cancel();
        });
      }
      busy = true;
      auto results = co_await resolver->async_resolve(
          target.Host, std::to_string(target.Port), asio::redirect_error(asio::use_awaitable, ec));
      busy = false;
      if (limit) limit->cancel();
      resolver.reset();
      if (ec || aborted) {
        co_return Fail(ec ? ec : asio::error::operation_aborted,
                       fmt::format("dial tcp: lookup {}", target.Host), Phase::kHead);
      }
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    if (aborted) co_return Fail(asio::error::operation_aborted, "dial tcp", Phase::kHead);

    conn = std::make_shared<Conn>(ex, target.Origin(), target.TLS ? client->tls.get() : nullptr);
    ApplyDeadline();
    busy = true;
    co_await conn->Tcp().async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    busy = false;
    if (ec || aborted) {
      co_return Fail(ec ? ec : asio::error::operation_aborted,
                     fmt::format("dial tcp {}:{}", target.Host, target.Port), Phase::kHead);
    }
    conn->Tcp().socket().set_option(tcp::no_delay(true), ec);

    if (auto* tls = conn->Tls()) {
      bool verify = !client->opts.InsecureSkipVerify;
      if (auto err = PrepareClientSession(tls->native_handle(), target.Host, target.HostIsAddress,
                                          verify)) {
        co_return End(err);
      }
      client->OfferSession(tls->native_handle(), conn->origin);
      busy = true;
      co_await tls->async_handshake(ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
      busy = false;
      if (ec || aborted) {
        std::string why = verify ? CertificateFailure(tls->native_handle()) : std::string();
        if (!why.empty() && !aborted && !DeadlinePassed()) {
          co_return End(Errorf("tls: failed to verify certificate: {}", why));
        }
        co_return Fail(ec ? ec : asio::error::operation_aborted, "tls handshake", Phase::kHead);
      }
    }
    co_return Error();
  }

  asio::awaitable<error_code> Write() {
    error_code ec;
    std::array<asio::const_buffer, 2> data{asio::buffer(head), asio::buffer(req.body())};
    busy = true;
    co_await conn->Write(data, ec);
    busy = false;
    co_return aborted && !ec ? asio::error::operation_aborted : ec;
  }

  // Feeds the parser until it takes one step (the head, a piece of the body, the end) or fails;
  // what arrived beyond that step waits in the connection's buffer for the next one.
  asio::awaitable<error_code> ParseSome() {
    auto& buffer = conn->buffer;
    error_code ec;
    for (bool parse = buffer.size() > 0;; parse = true) {
      if (parse) {
        buffer.consume(parser->put(buffer.data(), ec));
        if (ec != bhttp::error::need_more) co_return ec;
      }
      auto room = std::clamp(buffer.capacity() - buffer.size(), kMinRead, kMaxRead);
      busy = true;
      auto n = co_await conn->ReadSome(buffer.prepare(room), ec);
      busy = false;
      buffer.commit(n);
      if (ec == asio::error::eof) {
        // The end of the stream ends a close-delimited body, and cuts any other message.
        if (!parser->got_some()) co_return bhttp::error::end_of_stream;
        ec = {};
        parser->put_eof(ec);
        co_return ec;
      }
      if (ec) co_return ec;
    }
  }

  asio::awaitable<error_code> ReadHead() {
    for (;;) {
      parser.emplace();
      parser->header_limit(kHeaderLimit);
      parser->body_limit(boost::none);
      if (req.method() == bhttp::verb::head) parser->skip(true);
      error_code ec;
      do {
        ec = co_await ParseSome();
      } while (!ec && !parser->is_header_done());
      if (aborted && !ec) ec = asio::error::operation_aborted;
      if (ec) co_return ec;
      // Interim answers (100 Continue, 103 Early Hints) precede the real one.
      int s = parser->get().result_int();
      if (s >= 100 && s < 200 && s != 101) continue;
      co_return ec;
    }
  }

  // Connects (or reuses a pooled connection), sends the request and reads the answer head.
  asio::awaitable<Error> Send() {
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      if (attempt == 0) {
        conn = shard->Take(target.Origin());
        reused = conn != nullptr;
      }
      if (!conn) {
        if (auto err = co_await Connect()) co_return err;
      } else {
        ApplyDeadline();
      }
      if (aborted) co_return Fail(asio::error::operation_aborted, "write request", Phase::kHead);

      auto ec = co_await Write();
      if (ec) {
        if (reused && !aborted && ec != beast::error::timeout && !DeadlinePassed()) {
          conn->Close();
          conn.reset();
          continue;
        }
        co_return Fail(ec, "write request", Phase::kHead);
      }

      ec = co_await ReadHead();
      if (ec) {
        bool nothing_back = !parser->got_some() && conn->buffer.size() == 0;
        if (reused && nothing_back && IsConnectionLoss(ec) && IsIdempotent(req.method()) &&
            !aborted && !DeadlinePassed()) {
          conn->Close();
          conn.reset();
          continue;
        }
        co_return Fail(ec, "read response", Phase::kHead);
      }
      co_return Error();
    }
  }

  // Reads up to `n` body bytes into `buf`; 0 at the end. Runs on `ex`.
  asio::awaitable<ReadOutcome> ReadBody(char* buf, std::size_t n) {
    if (failed) co_return ReadOutcome{0, failed};
    if (finished || n == 0) co_return ReadOutcome{};
    if (aborted || !conn) co_return ReadOutcome{0, Fail({}, "read body", Phase::kBody)};
    for (;;) {
      if (parser->is_done()) {
        Finish();
        co_return ReadOutcome{};
      }
      auto& body = parser->get().body();
      body.data = buf;
      body.size = n;
      auto ec = co_await ParseSome();
      std::size_t got = n - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec == bhttp::error::need_buffer) ec = {};
      // A TLS peer that ends a close-delimited body without close_notify still ended it.
      if (ec == ssl::error::stream_truncated && parser->need_eof()) {
        ec = {};
        parser->put_eof(ec);
      }
      if (aborted && !ec) ec = asio::error::operation_aborted;
      if (ec) co_return ReadOutcome{0, Fail(ec, "read body", Phase::kBody)};
      if (parser->is_done()) Finish();
      if (got > 0 || finished) co_return ReadOutcome{got, Error()};
    }
  }

  // ReadBody for a caller on another context: the bytes travel through `scratch`, so that the
  // caller's buffer is only touched on the caller's own thread.
  static asio::awaitable<ReadOutcome> ReadBodyForeign(std::shared_ptr<Exchange> self,
                                                      std::size_t n) {
    self->scratch.resize(std::min(n, kForeignChunk));
    co_return co_await self->ReadBody(self->scratch.data(), self->scratch.size());
  }
};

}  // namespace detail

using detail::ClientImpl;
using detail::Exchange;

namespace {

void Append(std::string& out, beast::string_view s) {
  out.append(s.data(), s.size());
}

std::string SerializeHead(const bhttp::request<bhttp::string_body>& req) {
  std::string out;
  Append(out, req.method_string());
  out.push_back(' ');
  Append(out, req.target());
  out.append(" HTTP/1.1\r\n");
  for (const auto& f : req) {
    Append(out, f.name_string());
    out.append(": ");
    Append(out, f.value());
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

Error ValidateRequest(const ClientRequest& r, std::string_view method) {
  if (!IsToken(method)) return Errorf("invalid method \"{}\"", method);
  for (const auto& [name, value] : r.Header) {
    if (!IsToken(name)) return Errorf("invalid header field name \"{}\"", name);
    if (!IsFieldValue(value)) return Errorf("invalid header field value for \"{}\"", name);
  }
  return Error();
}

asio::awaitable<Result<std::shared_ptr<Exchange>>> StartExchange(std::shared_ptr<ClientImpl> client,
                                                                 const common::Context& ctx,
                                                                 ClientRequest r) {
  auto x = std::make_shared<Exchange>();
  std::string method = r.Method.empty() ? std::string("GET") : std::move(r.Method);
  x->op = OpName(method);
  x->url = std::move(r.URL);

  auto parsed = ParseURL(x->url);
  if (!parsed.ok()) co_return x->Wrap(parsed.error());
  x->target = std::move(*parsed);
  if (auto err = ValidateRequest(r, method)) co_return x->Wrap(err);
  if (auto err = ctx.Err()) co_return x->Wrap(err);

  x->client = client;
  x->ex = co_await asio::this_coro::executor;
  x->shard = client->ShardFor(x->ex);
  x->deadline = ctx.Deadline();
  if (client->opts.Timeout > Nanos::zero()) {
    auto t = Clock::now() + std::chrono::duration_cast<Clock::duration>(client->opts.Timeout);
    if (!x->deadline || t < *x->deadline) {
      x->deadline = t;
      x->deadline_from_timeout = true;
    }
  }

  auto& req = x->req;
  req.version(11);
  req.method_string(method);
  req.target(x->target.Target);
  req.set(bhttp::field::host, x->target.HostHeader);
  for (const auto& [name, value] : r.Header) {
    if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding")) {
      continue;
    }
    if (EqualsIgnoreCase(name, "Host")) {
      req.set(bhttp::field::host, value);
      continue;
    }
    req.insert(name, value);
  }
  req.body() = std::move(r.Body);
  req.prepare_payload();
  // Like POST and PUT, an empty PATCH states its length.
  if (req.method() == bhttp::verb::patch && req.body().empty()) req.content_length(0);
  x->head = SerializeHead(req);

  std::weak_ptr<Exchange> weak = x;
  x->cancel_reg = ctx.OnCancel([weak, ex = x->ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->Abort(ErrCanceled);
    });
  });

  if (auto err = co_await x->Send()) co_return err;

  auto& head = x->parser->get();
  x->status = head.result_int();
  for (const auto& f : head) x->header.Add(f.name_string(), f.value());
  if (x->parser->is_done()) x->Finish();
  co_return x;
}

}  // namespace

StreamedResponse::StreamedResponse(std::shared_ptr<detail::Exchange> x) : x_(std::move(x)) {}

StreamedResponse::~StreamedResponse() {
  Close();
}

int StreamedResponse::StatusCode() const {
  return x_->status;
}

const Headers& StreamedResponse::Header() const {
  return x_->header;
}

asio::awaitable<Result<std::size_t>> StreamedResponse::Read(char* buf, std::size_t n) {
  auto x = x_;
  if (x->close_requested.load()) co_return x->Wrap(ErrBodyClosed);
  auto here = co_await asio::this_coro::executor;
  ReadOutcome out;
  if (here == x->ex) {
    out = co_await x->ReadBody(buf, n);
  } else {
    out = co_await asio::co_spawn(x->ex, Exchange::ReadBodyForeign(x, n), asio::use_awaitable);
    if (!out.err && out.n > 0) std::copy_n(x->scratch.data(), out.n, buf);
  }
  if (out.err) co_return out.err;
  co_return out.n;
}

asio::awaitable<Result<std::string>> StreamedResponse::ReadAll() {
  std::string body;
  std::size_t step = kFirstStep;
  for (;;) {
    auto old = body.size();
    body.resize(old + step);
    auto got = co_await Read(body.data() + old, step);
    if (!got.ok()) co_return got.error();
    body.resize(old + *got);
    if (*got == 0) co_return body;
    step = std::min(step * 2, kBodyStep);
  }
}

void StreamedResponse::Close() {
  if (!x_ || x_->close_requested.exchange(true)) return;
  if (x_->done.load(std::memory_order_acquire)) return;
  asio::post(x_->ex, [x = x_] { x->Abort(ErrBodyClosed); });
}

Client::Client(ClientOptions opts) : impl_(std::make_shared<ClientImpl>(std::move(opts))) {}

Client::~Client() {
  impl_->Shutdown();
}

const ClientOptions& Client::Options() const {
  return impl_->opts;
}

namespace {

// The public entry points copy the context and keep the client's state alive, so that an
// exchange never depends on objects of the caller's frame or on the `Client` object itself.
asio::awaitable<Result<ClientResponse>> DoExchange(std::shared_ptr<ClientImpl> client,
                                                   common::Context ctx, ClientRequest req) {
  auto started = co_await StartExchange(std::move(client), ctx, std::move(req));
  if (!started.ok()) co_return started.error();
  auto x = std::move(*started);

  ClientResponse resp;
  resp.StatusCode = x->status;
  resp.Header = std::move(x->header);
  // An announced length sizes the body at once, up to a bound (the announcement is the peer's
  // word); otherwise the body grows geometrically from a small first step.
  std::size_t announced = 0;
  if (auto len = x->parser->content_length()) {
    announced = static_cast<std::size_t>(std::min<std::uint64_t>(*len, kMaxAnnounced));
  }
  std::size_t step = kFirstStep;
  while (!x->finished) {
    auto old = resp.Body.size();
    std::size_t room = announced > old ? announced - old : step;
    if (announced <= old) step = std::min(step * 2, kBodyStep);
    resp.Body.resize(old + room);
    auto out = co_await x->ReadBody(resp.Body.data() + old, room);
    if (out.err) co_return out.err;
    resp.Body.resize(old + out.n);
    if (out.n == 0) break;
  }
  co_return resp;
}

asio::awaitable<Result<std::unique_ptr<StreamedResponse>>> StreamExchange(
    std::shared_ptr<ClientImpl> client, common::Context ctx, ClientRequest req) {
  auto started = co_await StartExchange(std::move(client), ctx, std::move(req));
  if (!started.ok()) co_return started.error();
  co_return std::make_unique<StreamedResponse>(std::move(*started));
}

// ---- exchange observer (tracing): see exchange_observer.hpp ----
asio::awaitable<Result<ClientResponse>> ObservedDo(std::shared_ptr<ExchangeObserver> observer,
                                                   std::shared_ptr<ClientImpl> client,
                                                   common::Context ctx, ClientRequest req) {
  auto observed = observer->Begin(ctx, req);
  auto resp = co_await DoExchange(std::move(client), ctx, std::move(req));
  observed->End(resp ? resp->StatusCode : 0, resp ? Error() : resp.error());
  co_return resp;
}

asio::awaitable<Result<std::unique_ptr<StreamedResponse>>> ObservedStream(
    std::shared_ptr<ExchangeObserver> observer, std::shared_ptr<ClientImpl> client,
    common::Context ctx, ClientRequest req) {
  auto observed = observer->Begin(ctx, req);
  auto resp = co_await StreamExchange(std::move(client), ctx, std::move(req));
  observed->End(resp ? (*resp)->StatusCode() : 0, resp ? Error() : resp.error());
  co_return resp;
}

}  // namespace

asio::awaitable<Result<ClientResponse>> Client::Do(const common::Context& ctx, ClientRequest req) {
  if (auto observer = CurrentExchangeObserver()) {
    return ObservedDo(std::move(observer), impl_, ctx, std::move(req));
  }
  return DoExchange(impl_, ctx, std::move(req));
}

asio::awaitable<Result<std::unique_ptr<StreamedResponse>>> Client::Stream(
    const common::Context& ctx, ClientRequest req) {
  if (auto observer = CurrentExchangeObserver()) {
    return ObservedStream(std::move(observer), impl_, ctx, std::move(req));
  }
  return StreamExchange(impl_, ctx, std::move(req));
}

Result<std::unique_ptr<Client>> NewClient(ClientOptions opts) {
  auto c = std::make_unique<Client>(std::move(opts));
  if (auto err = c->impl_->tls_error) {
    const auto& name = c->impl_->opts.Name;
    return Errorf("failed to create {}HTTP client: {}", name.empty() ? "" : name + " ", err);
  }
  return c;
}

}  // namespace quorvex::common::http
