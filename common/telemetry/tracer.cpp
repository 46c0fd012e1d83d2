/*
 * Starts spans, gives them ids and a parent, and passes finished ones to the processors.
 * Tracer::StartSpan picks the parent, asks the sampler, and hands the span a provider only if it
 * is to be recorded; without one, the span's mutators return at once. A recording span gathers
 * data under its own mutex until End moves it to TracerProvider::OnEnd. Shutdown flips an atomic
 * flag that StartSpan and OnEnd both check. The installed provider and propagator share one
 * mutex-guarded global.
 */
#include "common/telemetry/tracer.hpp"

#include <sys/random.h>

#include <algorithm>
#include <random>

#include "common/telemetry/propagation.hpp"

namespace quorvex::common::telemetry {
namespace {

// Ids must not be guessable from the ones a client has seen: a generator per thread, its whole
// seed (256 bits) from the kernel's random source. One 32-bit word, as `random_device()` gives,
// would leave 2^32 possible id sequences.
std::mt19937_64 SeededGenerator() {
  std::array<std::uint32_t, 8> words{};
  auto* bytes = reinterpret_cast<char*>(words.data());
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or return -1; only bytes that arrived count, and
  // the rest is requested again.
  while (got < sizeof words) {
    auto n = ::getrandom(bytes + got, sizeof words - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::seed_seq seed(words.begin(), words.end());
  return std::mt19937_64(seed);
}

std::mt19937_64& Generator() {
  // Seeded on a thread's first use; being thread-local, it needs no lock.
  thread_local std::mt19937_64 gen = SeededGenerator();
  return gen;
}

// `text` cut to `Span::kMaxValueBytes`, before a UTF-8 sequence.
void Bound(std::string& text) {
  if (text.size() <= Span::kMaxValueBytes) return;
  // Steps back while the first byte to be cut is a continuation byte. If a three-byte character
  // starts at 1023, byte 1024 is a continuation, so the cut moves to 1023 and the whole character
  // goes.
  std::size_t cut = Span::kMaxValueBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

void Bound(AttributeValue& value) {
  if (auto* s = std::get_if<std::string>(&value)) {
    Bound(*s);
  } else if (auto* list = std::get_if<std::vector<std::string>>(&value)) {
    constexpr std::size_t kMaxListItems = 128;
    if (list->size() > kMaxListItems) list->resize(kMaxListItems);
    for (auto& item : *list) Bound(item);
  }
}

template <std::size_t N>
void Fill(std::array<std::uint8_t, N>& id) {
  auto& gen = Generator();
  // Each draw fills up to eight bytes, low byte first, so a 16-byte id takes two draws. An
  // all-zero result is drawn again, because trace context treats such an id as invalid.
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      auto r = gen();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j)
        id[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
    }
  } while (std::all_of(id.begin(), id.end(), [](auto b) { return b == 0; }));
}

class NoPropagation : public TextMapPropagator {
 public:
  common::Context Extract(const common::Context& ctx, const http::Headers&) const override {
    return ctx;
  }
  void Inject(const common::Context&, http::Headers&) const override {}
  std::vector<std::string> Fields() const override { return {}; }
};

struct Globals {
  std::mutex mu;
  std::shared_ptr<TracerProvider> provider;
  // Starts non-null, and the setter swaps null for a no-op, so callers may use it unchecked.
  std::shared_ptr<const TextMapPropagator> propagator = std::make_shared<NoPropagation>();
  std::atomic<bool> active{false};
};

Globals& G() {
  static Globals* g = new Globals;  // never destroyed: spans may end during static destruction
  return *g;
}

}  // namespace

TraceID NewTraceID() {
  TraceID id;
  Fill(id);
  return id;
}

SpanID NewSpanID() {
  SpanID id;
  Fill(id);
  return id;
}

Span::Span(SpanContext context) : context_(std::move(context)) {}

Span::Span(SpanContext context, SpanID parent, std::string name, SpanKind kind,
           std::shared_ptr<TracerProvider> provider,
           std::shared_ptr<const InstrumentationScope> scope)
    : context_(std::move(context)), provider_(std::move(provider)) {
  // Copied from the member, since the parameter has already been moved from.
  data_.Context = context_;
  data_.ParentSpanID = parent;
  data_.Name = std::move(name);
  Bound(data_.Name);
  data_.Kind = kind;
  data_.Start = std::chrono::system_clock::now();
  data_.Res = provider_->ResourcePtr();
  data_.Scope = std::move(scope);
}

Span::~Span() {
  End();
}

void Span::SetName(std::string_view name) {
  if (!provider_) return;
  std::lock_guard lk(mu_);
  if (ended_) return;
  data_.Name = std::string(name);
  Bound(data_.Name);
}

void Span::SetAttribute(std::string_view key, AttributeValue value) {
  if (!provider_) return;
  std::lock_guard lk(mu_);
  if (ended_) return;
  // At the limit only a new key is dropped and counted; a key already present can still be set.
  if (data_.Attrs.size() >= kMaxAttributes && !FindAttribute(data_.Attrs, key)) {
    ++data_.DroppedAttributes;
    return;
  }
  Bound(value);
  telemetry::SetAttribute(data_.Attrs, key, std::move(value));
}

void Span::AddEvent(std::string_view name, Attributes attrs) {
  if (!provider_) return;
  std::lock_guard lk(mu_);
  if (ended_) return;
  if (data_.Events.size() >= kMaxEvents) {
    ++data_.DroppedEvents;
    return;
  }
  if (attrs.size() > kMaxAttributes) attrs.resize(kMaxAttributes);
  for (auto& a : attrs) Bound(a.Value);
  data_.Events.push_back({std::string(name), std::chrono::system_clock::now(), std::move(attrs)});
}

void Span::RecordError(std::string_view message) {
  AddEvent("exception", {{"exception.message", std::string(message)}});
}

void Span::SetStatus(StatusCode code, std::string_view description) {
  if (!provider_ || code == StatusCode::Unset) return;
  std::lock_guard lk(mu_);
  // Ok is final, while an Error may still be replaced by a later Error or by Ok.
  if (ended_ || data_.Status == StatusCode::Ok) return;
  data_.Status = code;
  data_.StatusMessage = code == StatusCode::Error ? std::string(description) : std::string();
  Bound(data_.StatusMessage);
}

void Span::End() {
  if (!provider_) return;
  SpanData done;
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    ended_ = true;
    data_.End = std::chrono::system_clock::now();
    // Moved out under the lock together with setting ended_, so later setters never touch the
    // emptied data. The processors run after the lock is released, so a slow export does not block
    // other threads using this span.
    done = std::move(data_);
  }
  provider_->OnEnd(std::move(done));
}

Tracer::Tracer(std::shared_ptr<TracerProvider> provider,
               std::shared_ptr<const InstrumentationScope> scope)
    : provider_(std::move(provider)), scope_(std::move(scope)) {}

std::shared_ptr<Span> Tracer::StartSpan(const common::Context& ctx, std::string_view name,
                                        const StartOptions& opts) const {
  // An explicit parent wins over the context's span; an invalid one counts as none, which makes
  // the new span a root.
  const SpanContext* parent = opts.Parent ? &*opts.Parent : ctx.Value<ActiveSpanKey>();
  if (parent && !parent->IsValid()) parent = nullptr;
  if (!provider_ || provider_->IsShutdown()) {
    // Passing on the parent's own context, rather than fresh ids, keeps later calls attached to a
    // span that really exists.
    return std::make_shared<Span>(parent ? *parent : SpanContext{});
  }
  SpanContext sc;
  // A child shares its parent's trace id and trace state but gets its own span id; a root draws
  // both ids.
  sc.trace_id = parent ? parent->trace_id : NewTraceID();
  sc.span_id = NewSpanID();
  if (parent) sc.trace_state = parent->trace_state;
  bool sampled = provider_->GetSampler().ShouldSample(
      {.Parent = parent, .TraceId = sc.trace_id, .Name = name, .Kind = opts.Kind});
  // No provider is passed, so this span only carries ids, and its sampled flag is not set.
  if (!sampled) return std::make_shared<Span>(std::move(sc));
  sc.trace_flags = 0x01;
  return std::make_shared<Span>(std::move(sc), parent ? parent->span_id : SpanID{},
                                std::string(name), opts.Kind, provider_, scope_);
}

std::pair<common::Context, std::shared_ptr<Span>> Tracer::Start(const common::Context& ctx,
                                                                std::string_view name,
                                                                StartOptions opts) const {
  auto span = StartSpan(ctx, name, opts);
  // The ids and the span itself go in under separate keys: StartSpan reads the first to find a
  // parent, SpanFromContext the second.
  auto out = ctx.WithValue<ActiveSpanKey>(span->Context()).WithValue<CurrentSpanKey>(span);
  return {std::move(out), std::move(span)};
}

std::shared_ptr<Tracer> NoopTracer() {
  static const auto t =
      std::make_shared<Tracer>(nullptr, std::make_shared<const InstrumentationScope>());
  return t;
}

TracerProvider::TracerProvider(Resource resource, std::shared_ptr<const Sampler> sampler,
                               std::vector<std::shared_ptr<SpanProcessor>> processors)
    : resource_(std::make_shared<const Resource>(std::move(resource))),
      sampler_(std::move(sampler)),
      processors_(std::move(processors)) {}

std::shared_ptr<Tracer> TracerProvider::GetTracer(std::string_view name, std::string_view version) {
  // shared_from_this needs the provider to be owned by a shared_ptr already, otherwise it throws.
  // The tracer then keeps the provider alive.
  return std::make_shared<Tracer>(
      shared_from_this(), std::make_shared<const InstrumentationScope>(
                              InstrumentationScope{std::string(name), std::string(version)}));
}

void TracerProvider::OnEnd(SpanData span) {
  if (IsShutdown() || processors_.empty()) return;
  // All processors but the last get a copy and the last takes the original: three processors cost
  // two copies. The empty check above is what makes back() valid.
  for (std::size_t i = 0; i + 1 < processors_.size(); ++i) processors_[i]->OnEnd(span);
  processors_.back()->OnEnd(std::move(span));
}

Error TracerProvider::ForceFlush(const common::Context& ctx) {
  Error first;
  for (const auto& p : processors_) {
    // A failure does not stop the loop; the remaining processors are still flushed.
    if (auto err = p->ForceFlush(ctx); err && !first) first = err;
  }
  return first;
}

Error TracerProvider::Shutdown(const common::Context& ctx) {
  // The exchange lets one caller through. A concurrent second caller returns success at once,
  // without waiting for the first to finish.
  if (shutdown_.exchange(true, std::memory_order_acq_rel)) return Error();
  std::vector<Error> errs;
  for (const auto& p : processors_) {
    if (auto err = p->Shutdown(ctx)) errs.push_back(err);
  }
  if (errs.empty()) return Error();
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += "; ";
    text += e.Message();
  }
  return NewError(text);
}

Span* SpanFromContext(const common::Context& ctx) {
  const auto* span = ctx.Value<CurrentSpanKey>();
  // The pointer is borrowed: it stays valid only while the context or another owner holds the
  // span.
  return span ? span->get() : nullptr;
}

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  auto& g = G();
  std::lock_guard lk(g.mu);
  // Set while the lock is held, so a thread that sees true and then calls GetTracerProvider waits
  // for the assignment below.
  g.active.store(provider != nullptr, std::memory_order_release);
  g.provider = std::move(provider);
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  auto& g = G();
  std::lock_guard lk(g.mu);
  return g.provider;
}

void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator) {
  auto& g = G();
  std::lock_guard lk(g.mu);
  g.propagator = propagator ? std::move(propagator) : std::make_shared<NoPropagation>();
}

std::shared_ptr<const TextMapPropagator> GetTextMapPropagator() {
  auto& g = G();
  std::lock_guard lk(g.mu);
  return g.propagator;
}

bool TracingActive() {
  return G().active.load(std::memory_order_acquire);
}

}  // namespace quorvex::common::telemetry
