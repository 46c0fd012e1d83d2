/*
 * Runs exchanges for Client and hands their bodies out, whole or in pieces. Do and Stream both
 * lead to StartExchange, with an observer around it when one is set. Do then drains the body into
 * a string, while Stream wraps the exchange in a StreamedResponse for later reads. That object
 * shares the exchange with its pending reads, and runs reads and aborts on the exchange's own
 * executor.
 */
#include "common/http/client.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/http/client_exchange.hpp"
#include "common/http/client_impl.hpp"
#include "common/http/exchange_observer.hpp"

namespace quorvex::common::http {

// Is compares nodes, not texts, so reads must fail with this very object; another NewError with
// the same words would not match.
const Error ErrBodyClosed = NewError("http: read on closed response body");

namespace {

constexpr std::size_t kFirstStep = 4 * 1024;
constexpr std::size_t kBodyStep = 256 * 1024;
constexpr std::size_t kMaxAnnounced = 8 << 20;

}  // namespace

using detail::ClientImpl;
using detail::Exchange;
using detail::ReadOutcome;
using detail::StartExchange;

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
  // The local share keeps the exchange alive if the StreamedResponse is destroyed while this read
  // is suspended.
  auto x = x_;
  if (x->close_requested.load()) co_return x->Wrap(ErrBodyClosed);
  auto here = co_await asio::this_coro::executor;
  ReadOutcome out;
  if (here == x->ex) {
    out = co_await x->ReadBody(buf, n);
  } else {
    // From another executor the bytes go to scratch and are copied to buf only after this
    // coroutine has resumed on its own, so the connection's context never writes into the caller's
    // buffer.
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
    // Doubles after each read, however few bytes came: 4, 8, 16 KiB and so on, reaching 256 KiB at
    // the seventh.
    step = std::min(step * 2, kBodyStep);
  }
}

void StreamedResponse::Close() {
  if (!x_ || x_->close_requested.exchange(true)) return;
  if (x_->done.load(std::memory_order_acquire)) return;
  // Close may run on any thread, so the abort is posted to the exchange's executor; the captured
  // share lets it run after this object is gone.
  asio::post(x_->ex, [x = x_] { x->Abort(ErrBodyClosed); });
}

Client::Client(ClientOptions opts) : impl_(std::make_shared<ClientImpl>(std::move(opts))) {}

Client::~Client() {
  // Running coroutines hold shares of impl_, so its destructor may come later; the shutdown has to
  // be requested here.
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
    // With 10000 bytes announced and 3000 read, room is 7000. With 20 MiB announced, reads fill 8
    // MiB, then go on in steps of 4 KiB, 8 KiB and up.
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
  // The observation ends once the head has arrived, not when the body has been read; a failed
  // start reports status 0.
  observed->End(resp ? (*resp)->StatusCode() : 0, resp ? Error() : resp.error());
  co_return resp;
}

}  // namespace

asio::awaitable<Result<ClientResponse>> Client::Do(const common::Context& ctx, ClientRequest req) {
  // This is a plain function, not a coroutine: ctx is copied into the coroutine's frame during the
  // call, so the caller's reference need not outlive it, and the observer is picked now rather
  // than at the first co_await.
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
    // The name "vault" gives "failed to create vault HTTP client"; an empty one leaves no double
    // space.
    const auto& name = c->impl_->opts.Name;
    return Errorf("failed to create {}HTTP client: {}", name.empty() ? "" : name + " ", err);
  }
  return c;
}

}  // namespace quorvex::common::http
