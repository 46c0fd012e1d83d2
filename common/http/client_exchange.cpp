/*
 * Sends one HTTP/1.1 request and hands back its answer, the head first and the body piece by
 * piece. StartExchange checks the request, fixes the deadline, serializes the head and registers
 * for cancellation before Send takes or opens a connection, writes and reads the head; ReadBody
 * then pulls the body through ParseSome. Finish parks or closes the connection, while Fail and End
 * close it and record the error for later reads. Abort can run while a coroutine is suspended, so
 * `aborted` is looked at again after waiting, and `busy` tells Abort whether the connection is
 * still in use.
 */
#include "common/http/client_exchange.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <stdexcept>

#include "common/http/client_connection.hpp"
#include "common/http/client_impl.hpp"
#include "common/http/client_pool.hpp"
#include "common/http/grammar.hpp"
#include "common/http/tls_context.hpp"

namespace quorvex::common::http::detail {

namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = Exchange::Clock;

namespace {

// Caps `scratch`, and with it the largest piece one ReadBodyForeign call can return.
constexpr std::size_t kForeignChunk = 64 * 1024;
// Applies to each answer head on its own, since ReadHead starts a new parser after an interim
// answer.
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;
// Reads take what the connection's buffer has room for, within these bounds.
constexpr std::size_t kMinRead = 512;
constexpr std::size_t kMaxRead = 64 * 1024;

// "Get", "Post": the operation name that starts every error text.
std::string OpName(std::string_view method) {
  // "PATCH" and "patch" both become "Patch"; characters other than ASCII letters stay as they are.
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
  // A second capital marks an abbreviation, so a text that starts with "SSL" keeps its case while
  // "Connection refused" becomes "connection refused".
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] + 32);
  }
  return m;
}

// Send repeats a request whose answer never came only for these methods, because the server may
// have acted on it already and a second run must not add a second effect. An unknown method counts
// as not idempotent.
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
  // SerializeHead copies method, names and values into the head unescaped, so whatever would break
  // its line structure has to be turned away before that.
  if (!IsToken(method)) return Errorf("invalid method \"{}\"", method);
  for (const auto& [name, value] : r.Header) {
    if (!IsToken(name)) return Errorf("invalid header field name \"{}\"", name);
    if (!IsFieldValue(value)) return Errorf("invalid header field value for \"{}\"", name);
  }
  return Error();
}

}  // namespace

Error Exchange::Wrap(const Error& cause) const {
  return Errorf("{} \"{}\": {}", op, RedactURL(url), cause);
}

bool Exchange::DeadlinePassed() const {
  return deadline && Clock::now() >= *deadline;
}

void Exchange::Abort(const Error& why) {
  // An exchange that has ended keeps its outcome, and of several aborts the first one gives the
  // reason.
  if (finished || aborted || failed) return;
  aborted = why;
  cancel_reg.Reset();
  if (resolver) resolver->cancel();
  if (conn) {
    conn->Close();
    // While an operation is pending, its coroutine still uses the connection when it resumes.
    // Closing makes that operation complete with an error, and the coroutine then drops the
    // connection through End.
    if (!busy) conn.reset();
  }
}

void Exchange::ApplyDeadline() {
  if (deadline) {
    // A pooled connection comes with its deadline cleared by Finish, so this has to run for reused
    // connections as well as new ones.
    conn->Tcp().expires_at(*deadline);
  } else {
    conn->Tcp().expires_never();
  }
}

Error Exchange::Fail(const error_code& ec, std::string_view what, Phase phase) {
  // Closing the socket or cancelling the resolver surfaces as some I/O error; the reason given to
  // Abort takes precedence over it.
  if (aborted) return End(aborted);
  // The clock is checked too because the resolver's timer reports expiry as a plain cancellation,
  // not as a timeout.
  if (ec == beast::error::timeout || DeadlinePassed()) {
    return End(deadline_from_timeout
                   ? Errorf("{} (Client.Timeout exceeded while {})", ErrDeadlineExceeded,
                            phase == Phase::kHead ? "awaiting headers" : "reading body")
                   : ErrDeadlineExceeded);
  }
  // A body cut off in the middle reads the same over plain TCP and TLS: "read body: unexpected
  // EOF". During the head a truncated TLS stream keeps its own error text.
  if (ec == bhttp::error::partial_message ||
      (phase == Phase::kBody && ec == ssl::error::stream_truncated)) {
    return End(Errorf("{}: unexpected EOF", what));
  }
  return End(Errorf("{}: {}", what, EcText(ec)));
}

Error Exchange::End(const Error& cause) {
  if (conn) {
    conn->Close();
    conn.reset();
  }
  cancel_reg.Reset();
  failed = Wrap(cause);
  return failed;
}

void Exchange::Finish() {
  finished = true;
  // The release store makes what was written before it visible to another thread that reads the
  // flag with acquire.
  done.store(true, std::memory_order_release);
  cancel_reg.Reset();
  if (!conn) return;
  // Bytes left in the buffer lie beyond this answer and would be taken for the start of the next
  // one, so such a connection is not reused.
  if (parser->keep_alive() && req.keep_alive() && conn->buffer.size() == 0 && !aborted) {
    // The stream's deadline belongs to this exchange; left in place it could strike the exchange
    // that takes the connection next.
    conn->Tcp().expires_never();
    shard->Put(std::move(conn));
  } else {
    conn->Close();
  }
  conn.reset();
}

asio::awaitable<Error> Exchange::Connect() {
  // A client whose TLS context could not be built still serves plain origins; the stored error
  // shows up only when a TLS one is asked for.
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
      // The resolver has no deadline of its own, so a timer cancels it. The handler holds its own
      // reference, which keeps the resolver alive even after the member is reset below.
      limit->async_wait([r = resolver](const error_code& e) {
        if (!e) r->cancel();
      });
    }
    busy = true;
    auto results = co_await resolver->async_resolve(target.Host, std::to_string(target.Port),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    busy = false;
    if (limit) limit->cancel();
    resolver.reset();
    if (ec || aborted) {
      // An abort can arrive after the lookup has already succeeded; ec is then clear and a
      // cancellation code stands in for it.
      co_return Fail(ec ? ec : asio::error::operation_aborted,
                     fmt::format("dial tcp: lookup {}", target.Host), Phase::kHead);
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (aborted) co_return Fail(asio::error::operation_aborted, "dial tcp", Phase::kHead);

  conn = std::make_shared<Conn>(ex, target.Origin(), target.TLS ? client->tls.get() : nullptr);
  ApplyDeadline();
  busy = true;
  co_await conn->Connect(endpoints, ec);
  busy = false;
  if (ec || aborted) {
    co_return Fail(ec ? ec : asio::error::operation_aborted,
                   fmt::format("dial tcp {}:{}", target.Host, target.Port), Phase::kHead);
  }
  // Turns off Nagle's algorithm so that small writes are not held back. A failure here is ignored,
  // as the connection works without it.
  conn->Tcp().socket().set_option(tcp::no_delay(true), ec);

  if (auto* tls = conn->TlsHandle()) {
    bool verify = !client->opts.InsecureSkipVerify;
    if (auto err = PrepareClientSession(tls, target.Host, target.HostIsAddress, verify)) {
      co_return End(err);
    }
    // A session can only be resumed if it is set before the handshake starts.
    client->OfferSession(tls, conn->origin);
    busy = true;
    co_await conn->Handshake(ec);
    busy = false;
    if (ec || aborted) {
      // The handle is still valid after an abort, because Abort leaves `conn` in place while
      // `busy` is set.
      std::string why = verify ? CertificateFailure(tls) : std::string();
      // A certificate reason says more than the general handshake error, but it must not hide a
      // cancellation or an expired deadline.
      if (!why.empty() && !aborted && !DeadlinePassed()) {
        co_return End(Errorf("tls: failed to verify certificate: {}", why));
      }
      co_return Fail(ec ? ec : asio::error::operation_aborted, "tls handshake", Phase::kHead);
    }
  }
  co_return Error();
}

asio::awaitable<error_code> Exchange::Write() {
  error_code ec;
  // Head and body go out in one gathered write without being joined first. Both live in the
  // exchange, so they are still there when Send writes them again on a second connection.
  std::array<asio::const_buffer, 2> data{asio::buffer(head), asio::buffer(req.body())};
  busy = true;
  co_await conn->Write(data, ec);
  busy = false;
  co_return aborted && !ec ? asio::error::operation_aborted : ec;
}

asio::awaitable<error_code> Exchange::ParseSome() {
  auto& buffer = conn->buffer;
  error_code ec;
  // Bytes left from an earlier step are parsed before the socket is read; waiting for more could
  // block although the answer is already here.
  for (bool parse = buffer.size() > 0;; parse = true) {
    if (parse) {
      // Beast refuses a header field over 64 KiB by throwing; from a peer that is an answer like
      // any other over the header limit.
      std::size_t used = 0;
      try {
        used = parser->put(buffer.data(), ec);
      } catch (const std::length_error&) {
        ec = bhttp::error::header_limit;
      }
      buffer.consume(used);
      // Success also ends the step, as do need_buffer and real errors; only need_more goes on to
      // read.
      if (ec != bhttp::error::need_more) co_return ec;
    }
    // With a capacity of 4096 and 1000 bytes held it reads up to 3096; a new buffer without
    // capacity gets 512.
    auto room = std::clamp(buffer.capacity() - buffer.size(), kMinRead, kMaxRead);
    busy = true;
    auto n = co_await conn->ReadSome(buffer.prepare(room), ec);
    busy = false;
    buffer.commit(n);
    if (ec == asio::error::eof) {
      // Before any byte of the answer this is a connection the server closed, which the retry
      // rule looks for; after, it ends a close-delimited body or cuts the answer short.
      if (!parser->got_some()) co_return bhttp::error::end_of_stream;
      ec = {};
      // The parser decides what the end means: a body delimited by the close is now complete, one
      // with a known length still missing bytes is an error.
      parser->put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

asio::awaitable<error_code> Exchange::ReadHead() {
  for (;;) {
    // A parser handles a single message, so each interim answer needs a fresh one. Bytes already
    // received for the next answer stay in the connection's buffer.
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    // The answer to HEAD may state a length but carries no body; without this the parser would
    // wait for bytes that never come.
    if (req.method() == bhttp::verb::head) parser->skip(true);
    error_code ec;
    do {
      ec = co_await ParseSome();
    } while (!ec && !parser->is_header_done());
    if (aborted && !ec) ec = asio::error::operation_aborted;
    if (ec) co_return ec;
    // Interim answers (100 Continue, 103 Early Hints) precede the real one.
    int s = parser->get().result_int();
    // 101 is final: after it the connection no longer carries a further HTTP answer to wait for.
    if (s >= 100 && s < 200 && s != 101) continue;
    co_return ec;
  }
}

asio::awaitable<Error> Exchange::Send() {
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    // Only the first attempt looks in the pool. The second always connects anew, leaves `reused`
    // false and so cannot lead to a third.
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
      // Once a byte of the answer has arrived the server has plainly handled the request, so a
      // later failure is reported and not retried.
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

asio::awaitable<ReadOutcome> Exchange::ReadBody(char* buf, std::size_t n) {
  // The first failure is final: later reads get the same error without touching the connection.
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
    // The parser lowers body.size by what it stored: with n = 4096 and 1096 left over, 3000 bytes
    // were read.
    std::size_t got = n - body.size;
    // The buffer belongs to the caller only for this call, so the parser must not keep a pointer
    // to it.
    body.data = nullptr;
    body.size = 0;
    // need_buffer just says that the caller's buffer is full; the rest waits for the next read.
    if (ec == bhttp::error::need_buffer) ec = {};
    // A TLS peer that ends a close-delimited body without close_notify still ended it.
    if (ec == ssl::error::stream_truncated && parser->need_eof()) {
      ec = {};
      parser->put_eof(ec);
    }
    if (aborted && !ec) ec = asio::error::operation_aborted;
    if (ec) co_return ReadOutcome{0, Fail(ec, "read body", Phase::kBody)};
    if (parser->is_done()) Finish();
    // A step can yield no body bytes, for example when only a chunk header arrived. Returning 0
    // then would look like the end of the body, so the loop goes on.
    if (got > 0 || finished) co_return ReadOutcome{got, Error()};
  }
}

asio::awaitable<ReadOutcome> Exchange::ReadBodyForeign(std::shared_ptr<Exchange> self,
                                                       std::size_t n) {
  // A request for 1,000,000 bytes reads at most 65,536; the caller has to come back for the rest.
  // Taking `self` by value keeps the exchange and its scratch alive while this coroutine is
  // suspended.
  self->scratch.resize(std::min(n, kForeignChunk));
  co_return co_await self->ReadBody(self->scratch.data(), self->scratch.size());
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
    // The earlier limit wins: with a 30 s Timeout and a context ending in 10 s, the context's
    // deadline stays and the error text does not mention Client.Timeout.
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
    // prepare_payload derives the framing from the actual body, so the caller's own values are
    // dropped lest they contradict it.
    if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding")) {
      continue;
    }
    if (EqualsIgnoreCase(name, "Host")) {
      // set replaces the host taken from the URL, whereas insert below keeps repeated fields side
      // by side.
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
  // The callback may run on another thread, so it only posts to `ex`, where the exchange's state
  // may be touched. The weak pointer keeps a registration from extending the exchange's life.
  x->cancel_reg = ctx.OnCancel([weak, ex = x->ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->Abort(ErrCanceled);
    });
  });

  // Errors from Send are already wrapped with operation and URL; wrapping again would repeat both.
  if (auto err = co_await x->Send()) co_return err;

  auto& head = x->parser->get();
  x->status = head.result_int();
  for (const auto& f : head) x->header.Add(f.name_string(), f.value());
  // An answer without a body, such as one to HEAD, gives its connection back before the caller
  // reads anything.
  if (x->parser->is_done()) x->Finish();
  co_return x;
}

}  // namespace quorvex::common::http::detail
