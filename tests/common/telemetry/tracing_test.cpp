// The tracing layer: spans exported over real gRPC to a collector on loopback with the
// resource, the parent-based sampler, Trace Context parsing, the batching processor's limits,
// and the telemetry service's start and shutdown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "common/http/exchange_observer.hpp"
#include "common/telemetry/console_exporter.hpp"
#include "common/telemetry/otlp_exporter.hpp"
#include "common/telemetry/propagation.hpp"
#include "common/telemetry/resource.hpp"
#include "common/telemetry/service.hpp"
#include "support/http_server_test_server.hpp"
#include "support/http_test_server.hpp"
#include "support/otlp_receiver.hpp"

namespace quorvex::common::telemetry {
namespace {

namespace lg = logger;
using namespace std::chrono_literals;
using opentelemetry::proto::common::v1::KeyValue;
using opentelemetry::proto::trace::v1::Span;

// Tracing set-up installs process-wide state; every test leaves none behind.
class Tracing : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has ended the test early, so a failing test cannot hand its provider,
  // propagator, observer or environment variables to the next one.
  void TearDown() override {
    SetTracerProvider(nullptr);
    SetTextMapPropagator(nullptr);
    http::SetExchangeObserver(nullptr);
    unsetenv("OTEL_RESOURCE_ATTRIBUTES");
    unsetenv("OTEL_SERVICE_NAME");
  }

  // Has to stay above the logger: members are initialised in the order of their declaration, and
  // the logger is built from this sink.
  std::shared_ptr<testing::CapturingSink> sink = std::make_shared<testing::CapturingSink>();
  lg::Logger log = testing::CaptureLogger(sink);

  // Counts lines whose msg field equals the text exactly. The closing quote in the pattern keeps a
  // longer message with the same beginning from matching. The text goes into the pattern as it is,
  // so it must need no JSON escaping.
  std::size_t Logged(const std::string& msg) const {
    std::size_t n = 0;
    std::istringstream lines(sink->Text());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"msg\":\"" + msg + "\"") != std::string::npos) ++n;
    }
    return n;
  }
  // Gives the first matching line, or an empty string when there is none, so a check for a field
  // in it fails instead of crashing.
  std::string LogLine(const std::string& msg) const {
    std::istringstream lines(sink->Text());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"msg\":\"" + msg + "\"") != std::string::npos) return line;
    }
    return {};
  }
};

TracingConfig Enabled(const std::string& endpoint) {
  TracingConfig cfg;
  cfg.ServiceName = "proxy";
  cfg.ServiceVersion = "2.3.4";
  cfg.Environment = "staging";
  cfg.OTLPEndpoint = endpoint;
  cfg.Enabled = true;
  return cfg;
}

// Integers become decimal text so that one map can hold both kinds for comparison. Attributes of
// other types are left out, and for a repeated key the last value wins.
std::map<std::string, std::string> StringAttributes(
    const google::protobuf::RepeatedPtrField<KeyValue>& attrs) {
  std::map<std::string, std::string> out;
  for (const auto& kv : attrs) {
    const auto& v = kv.value();
    if (v.has_string_value()) out[kv.key()] = v.string_value();
    if (v.has_int_value()) out[kv.key()] = std::to_string(v.int_value());
  }
  return out;
}

// Protobuf carries the ids as raw bytes, not as hex. Building the string from the iterators keeps
// zero bytes, where a C string would end at the first one.
std::string Bytes(const std::array<std::uint8_t, 16>& id) {
  return std::string(id.begin(), id.end());
}
std::string Bytes(const std::array<std::uint8_t, 8>& id) {
  return std::string(id.begin(), id.end());
}

// Follows two spans the whole way: started on the tracer, queued as they end, pushed out by the
// shutdown and read back from the messages the collector received.
TEST_F(Tracing, SpansReachTheCollectorWithTheResourceAndTheirParents) {
  testing::OTLPReceiver collector;
  // Set before the set-up, which is when the resource is put together. "team" is also configured
  // below with another value to show which source wins, and %2D must arrive decoded as a hyphen.
  setenv("OTEL_RESOURCE_ATTRIBUTES", "team=payments,region=eu%2Dwest", 1);
  auto cfg = Enabled(collector.Endpoint());
  cfg.ResourceAttributes = {{"team", "platform"}, {"tier", "gold"}};
  auto tracing = InitTracing(Context::Background(), cfg, log);
  ASSERT_TRUE(tracing) << tracing.error().Message();
  ASSERT_TRUE(TracingActive());
  EXPECT_EQ(GetTracerProvider(), tracing->TraceProvider);

  // Start also returns a context that holds the new span. Handing that context to StartSpan is
  // what makes the second span a child of the first.
  auto [ctx, parent] = tracing->Tracer->Start(Context::Background(), "parent");
  auto child = tracing->Tracer->StartSpan(ctx, "child", {.Kind = SpanKind::Client});
  child->SetAttribute("answer", std::int64_t{42});
  child->SetStatus(StatusCode::Error, "upstream failed");
  // Spans are queued when they end, so ending the child first puts it at index 0 of the exported
  // scope and the parent at index 1.
  child->End();
  parent->End();
  // An Error converts to true when something failed, so ASSERT_FALSE means success here and
  // throughout these tests. The shutdown also sends what is queued, so the collector can be read
  // right after it without waiting.
  ASSERT_FALSE(tracing->Shutdown(Context::Background()));

  auto requests = collector.Requests();
  ASSERT_EQ(collector.SpanCount(), 2u);
  const auto& rs = requests.at(0).resource_spans(0);
  auto res = StringAttributes(rs.resource().attributes());
  EXPECT_EQ(res["service.name"], "proxy");
  EXPECT_EQ(res["service.version"], "2.3.4");
  EXPECT_EQ(res["deployment.environment"], "staging");
  EXPECT_EQ(res["tier"], "gold");
  EXPECT_EQ(res["team"], "payments") << "the environment overrides configured attributes";
  EXPECT_EQ(res["region"], "eu-west");
  EXPECT_FALSE(res["host.name"].empty());
  EXPECT_EQ(res["os.type"], "linux");
  EXPECT_EQ(res["process.pid"], std::to_string(getpid()));
  EXPECT_FALSE(res["process.executable.path"].empty());
  EXPECT_EQ(res["telemetry.sdk.language"], "cpp");
  EXPECT_EQ(res["telemetry.sdk.name"], std::string(kSDKName));

  const auto& scope = rs.scope_spans(0);
  EXPECT_EQ(scope.scope().name(), "proxy");
  ASSERT_EQ(scope.spans_size(), 2);
  const Span& c = scope.spans(0);
  const Span& p = scope.spans(1);
  EXPECT_EQ(c.name(), "child");
  EXPECT_EQ(c.kind(), Span::SPAN_KIND_CLIENT);
  EXPECT_EQ(c.trace_id(), Bytes(parent->Context().trace_id));
  EXPECT_EQ(c.span_id(), Bytes(child->Context().span_id));
  EXPECT_EQ(c.parent_span_id(), Bytes(parent->Context().span_id));
  EXPECT_EQ(c.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(c.status().message(), "upstream failed");
  EXPECT_EQ(StringAttributes(c.attributes())["answer"], "42");
  EXPECT_GE(c.end_time_unix_nano(), c.start_time_unix_nano());
  EXPECT_EQ(p.name(), "parent");
  // A root span is sent with an empty parent id, not with eight zero bytes.
  EXPECT_TRUE(p.parent_span_id().empty());
  // The lowest bit is the sampled flag of W3C Trace Context; the check masks out the other bits
  // because they may be set as well.
  EXPECT_EQ(p.flags() & 1u, 1u);
}

TEST_F(Tracing, MalformedResourceVariableFailsTheSetUp) {
  // An entry without "=" makes the whole variable invalid. The set-up then fails instead of
  // carrying on with part of the resource, and each layer puts its own context in front of the
  // message.
  setenv("OTEL_RESOURCE_ATTRIBUTES", "team", 1);
  telemetry::Config cfg;
  cfg.ServiceName = "proxy";
  cfg.TracingEnabled = true;
  cfg.OTLPEndpoint = "http://127.0.0.1:1";
  auto svc = Init(Context::Background(), cfg, log);
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().Message(),
            "failed to initialize tracing: invalid OTEL_RESOURCE_ATTRIBUTES: missing value in "
            "\"team\"");
  // A failed set-up must leave no provider installed for the process.
  EXPECT_FALSE(TracingActive());
}

TEST_F(Tracing, ParentBasedSamplerFollowsTheParentAndSamplesRoots) {
  // The root sampler says yes to everything, so a refusal in the table can only come from the
  // parent's flag.
  auto sampler = ParentBased(AlwaysSample());
  TraceID trace = NewTraceID();
  SpanContext sampled;
  sampled.trace_id = trace;
  sampled.span_id = NewSpanID();
  sampled.trace_flags = 1;
  SpanContext unsampled = sampled;
  unsampled.trace_flags = 0;
  SpanContext invalid;  // all zeros: no parent
  struct Case {
    const char* name;
    const SpanContext* parent;
    bool remote;
    bool want;
  } cases[] = {
      {"root", nullptr, false, true},
      {"invalid parent is a root", &invalid, false, true},
      {"remote sampled parent", &sampled, true, true},
      {"remote unsampled parent", &unsampled, true, false},
      {"local sampled parent", &sampled, false, true},
      {"local unsampled parent", &unsampled, false, false},
  };
  for (const auto& c : cases) {
    // Declared outside the if because the parameters below hold a pointer to it, which must stay
    // valid until ShouldSample returns. Working on a copy lets the remote flag be set without
    // changing the contexts that the rows share.
    std::optional<SpanContext> parent;
    if (c.parent) {
      parent = *c.parent;
      parent->remote = c.remote;
    }
    SamplingParameters p{.Parent = parent ? &*parent : nullptr,
                         .TraceId = trace,
                         .Name = "x",
                         .Kind = SpanKind::Server};
    EXPECT_EQ(sampler->ShouldSample(p), c.want) << c.name;
  }
  // A root of a never-sampling root sampler still follows a sampled parent.
  SamplingParameters withParent{
      .Parent = &sampled, .TraceId = trace, .Name = "x", .Kind = SpanKind::Internal};
  EXPECT_TRUE(ParentBased(NeverSample())->ShouldSample(withParent));
  SamplingParameters root{
      .Parent = nullptr, .TraceId = trace, .Name = "x", .Kind = SpanKind::Internal};
  // Without a parent the decision falls to the root sampler, here the one that always refuses.
  EXPECT_FALSE(ParentBased(NeverSample())->ShouldSample(root));
}

TEST_F(Tracing, UnsampledParentGivesUnrecordedSpansThatKeepTheTrace) {
  auto provider = std::make_shared<TracerProvider>(Resource{}, ParentBased(AlwaysSample()),
                                                   std::vector<std::shared_ptr<SpanProcessor>>{});
  auto tracer = provider->GetTracer("t");
  // The last field, 00, says that the caller did not sample this trace.
  auto remote = ParseTraceParent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00");
  ASSERT_TRUE(remote);
  auto span = tracer->StartSpan(Context::Background(), "s", {.Parent = *remote});
  EXPECT_FALSE(span->IsRecording());
  // Even an unrecorded span keeps the caller's trace id and gets a span id of its own, with the
  // flag still off. Calls made further down then stay in the same trace and follow the same
  // decision.
  EXPECT_EQ(span->Context().trace_id, remote->trace_id);
  EXPECT_NE(span->Context().span_id, remote->span_id);
  EXPECT_FALSE(span->Context().IsSampled());
}

// Surrounding blanks are accepted, while upper-case hex, all-zero ids, version ff and a missing
// flags field are refused. Version 00 must end after the flags; a higher version may go on, but
// only after another hyphen. Of the flags only the lowest bit decides sampling, so 03 counts as
// sampled.
TEST_F(Tracing, TraceParentParsing) {
  struct Case {
    const char* value;
    bool valid;
    bool sampled;
  } cases[] = {
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", true, true},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00", true, false},
      {"  00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-03 ", true, true},
      {"00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01", false, false},
      {"00-00000000000000000000000000000000-b7ad6b7169203331-01", false, false},
      {"00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01", false, false},
      {"ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", false, false},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-extra", false, false},
      {"01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-extra", true, true},
      {"01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01x", false, false},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331", false, false},
      {"00_0af7651916cd43dd8448eb211c80319c_b7ad6b7169203331_01", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    auto sc = ParseTraceParent(c.value);
    EXPECT_EQ(sc.has_value(), c.valid) << c.value;
    if (sc) {
      EXPECT_EQ(sc->IsSampled(), c.sampled) << c.value;
      EXPECT_TRUE(sc->remote);
      // Version, trace id and span id with their hyphens take 2 + 1 + 32 + 1 + 16 = 52 characters.
      // The output begins with version 00 whatever came in, so the 50 characters after the version
      // are compared, starting at index 4 for the row with two leading blanks. The flags are left
      // out of the comparison.
      EXPECT_EQ(FormatTraceParent(*sc).substr(0, 52),
                std::string("00") + std::string(c.value).substr(c.value[0] == ' ' ? 4 : 2, 50));
    }
  }
}

TEST_F(Tracing, PropagatorsRoundTripTraceStateAndBaggage) {
  CompositePropagator prop({std::make_shared<const TraceContextPropagator>(),
                            std::make_shared<const BaggagePropagator>()});
  http::Headers in;
  in.Set("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  in.Set("tracestate", "vendor=abc");
  // Two headers of the same name must be read as one list. The value is percent-decoded on the way
  // in, and the text after the semicolon is kept apart as the member's properties.
  in.Add("baggage", "user.tier=gold%20plus;ttl=60");
  in.Add("baggage", "region=eu");
  auto ctx = prop.Extract(Context::Background(), in);
  const auto* sc = ctx.Value<ActiveSpanKey>();
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->trace_state, "vendor=abc");
  const auto* bag = ctx.Value<BaggageKey>();
  ASSERT_NE(bag, nullptr);
  ASSERT_EQ(bag->size(), 2u);
  EXPECT_EQ((*bag)[0].Value, "gold plus");
  EXPECT_EQ((*bag)[0].Properties, "ttl=60");

  http::Headers out;
  // Inject must replace a header that is already there; adding to it would send two trace parents.
  out.Set("traceparent", "stale");
  prop.Inject(ctx, out);
  EXPECT_EQ(out.Get("traceparent"), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  EXPECT_EQ(out.Get("tracestate"), "vendor=abc");
  // The value is encoded again and both members leave in a single header, in the order they came.
  EXPECT_EQ(out.Get("baggage"), "user.tier=gold%20plus;ttl=60,region=eu");

  http::Headers bad;
  bad.Set("baggage", "no-equals-sign");
  // Baggage that cannot be parsed leaves the context without any, so readers get a null pointer
  // and not an empty list.
  EXPECT_EQ(prop.Extract(Context::Background(), bad).Value<BaggageKey>(), nullptr);
}

// Raw bytes in a value travel encoded, three times their size: the baggage that goes on keeps the
// members that fit the 8192-byte limit whole, so that the next hop does not refuse all of it.
TEST_F(Tracing, BaggageSentOnStaysWithinTheLimit) {
  BaggagePropagator prop;
  const std::string raw(3000, '\xff');  // 9000 bytes once encoded
  // In the first row "c=3" is dropped along with "b", although "a" and "c" would fit together:
  // what goes on is the leading run of members up to the first that does not fit. In the last row
  // 2000 raw bytes become 6000, and 6002 + 1 + 702 = 6705 bytes is within the limit.
  struct Case {
    std::vector<std::string> values;
    std::vector<std::string> kept;  // keys read back by the next hop
  } cases[] = {
      {{"a=1", "b=" + raw, "c=3"}, {"a"}},
      {{"b=" + raw}, {}},
      {{"a=" + std::string(2000, '\xff'), "b=" + std::string(700, 'x')}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    http::Headers in;
    for (const auto& v : c.values) in.Add("baggage", v);
    auto ctx = prop.Extract(Context::Background(), in);
    ASSERT_NE(ctx.Value<BaggageKey>(), nullptr);
    http::Headers out;
    prop.Inject(ctx, out);
    EXPECT_LE(out.Get("baggage").size(), 8192u);
    const auto nextHop = prop.Extract(Context::Background(), out);
    const auto* next = nextHop.Value<BaggageKey>();
    std::vector<std::string> keys;
    // When no member fitted, the next hop finds no baggage at all. The list of keys then stays
    // empty, which is what the second row expects.
    if (next) {
      for (const auto& m : *next) keys.push_back(m.Key);
    }
    EXPECT_EQ(keys, c.kept);
    if (next && !next->empty())
      EXPECT_EQ(next->front().Value, ctx.Value<BaggageKey>()->front().Value);
  }
}

// An exporter that records batches and can hold the processor's thread inside Export.
class GatedExporter : public SpanExporter {
 public:
  // Notes the batch and signals before it waits, so the test can tell that the processor's thread
  // is inside. The wait gives up the mutex meanwhile, which lets the test call the other methods.
  // Once opened, the gate stays open and later exports pass straight through.
  Error Export(const Context&, const std::vector<SpanData>& spans) override {
    std::unique_lock lk(mu_);
    batches_.push_back(spans.size());
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    return fail_;
  }
  Error Shutdown(const Context&) override {
    std::lock_guard lk(mu_);
    shutdown_ = true;
    return Error();
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The limit turns a processor that never exports into a failed assertion instead of a hanging
  // test. The flag is not reset, so this tells only of the first export.
  bool WaitEntered() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return entered_; });
  }
  // Has to be set before the spans are handed over; the exports that finish from then on return
  // this error.
  void Fail(Error err) {
    std::lock_guard lk(mu_);
    fail_ = std::move(err);
  }
  std::vector<std::size_t> Batches() {
    std::lock_guard lk(mu_);
    return batches_;
  }
  bool IsShutdown() {
    std::lock_guard lk(mu_);
    return shutdown_;
  }

 private:
  // Guards all the fields below, which the processor's thread and the test's thread both use.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::size_t> batches_;
  bool entered_ = false;
  bool open_ = false;
  bool shutdown_ = false;
  // Empty by default, which stands for success.
  Error fail_;
};

// Builds span data with fresh ids and without a tracer, so that processors and exporters can be
// tested on their own.
SpanData Finished(const std::string& name) {
  SpanData s;
  s.Name = name;
  s.Context.trace_id = NewTraceID();
  s.Context.span_id = NewSpanID();
  return s;
}

TEST_F(Tracing, BatchProcessorKeepsItsLimitsAndDropsWhenTheQueueIsFull) {
  auto exporter = std::make_shared<GatedExporter>();
  // With a timeout of an hour the timer plays no part, and only a full batch or a flush can start
  // an export.
  BatchSpanProcessor bsp(
      exporter, {.MaxQueueSize = 4, .MaxExportBatchSize = 2, .BatchTimeout = std::chrono::hours(1)},
      log);
  // Two spans fill a batch: the processor's thread takes them and is held inside Export.
  bsp.OnEnd(Finished("a"));
  bsp.OnEnd(Finished("b"));
  ASSERT_TRUE(exporter->WaitEntered());
  // The processor's thread is still held, so nothing leaves the queue. OnEnd must drop and return
  // at once here; if it waited for room, the test would hang, as the gate opens only further down.
  for (int i = 0; i < 10; ++i) bsp.OnEnd(Finished("x"));
  EXPECT_EQ(bsp.Dropped(), 6u) << "a queue of 4 keeps 4 of 10";
  exporter->Open();
  ASSERT_FALSE(bsp.ForceFlush(Context::Background().WithTimeout(5s)));
  auto batches = exporter->Batches();
  std::size_t exported = 0;
  for (auto n : batches) {
    EXPECT_LE(n, 2u);
    exported += n;
  }
  // The 2 spans held in the exporter and the 4 left in the queue, in batches of at most 2.
  EXPECT_EQ(exported, 6u);
  // Six drops give one line that carries their number, so a full queue does not flood the log as
  // well.
  EXPECT_EQ(Logged("Trace spans dropped, the export queue is full"), 1u);
  EXPECT_NE(LogLine("Trace spans dropped, the export queue is full").find("\"dropped\":6"),
            std::string::npos);
  ASSERT_FALSE(bsp.Shutdown(Context::Background()));
  EXPECT_TRUE(exporter->IsShutdown());
  bsp.OnEnd(Finished("late"));
  EXPECT_EQ(bsp.Dropped(), 6u) << "spans after shutdown are ignored, not counted";
}

TEST_F(Tracing, BatchProcessorSendsAPartialBatchAfterTheTimeout) {
  testing::OTLPReceiver collector;
  auto exporter = NewOTLPTraceExporter({.Endpoint = collector.Endpoint()});
  ASSERT_TRUE(exporter);
  // The options left out take their defaults, checked below. One span is far from filling a batch
  // of 512 and nothing calls a flush, so only the timeout can send it.
  BatchSpanProcessor bsp(*exporter, {.BatchTimeout = 50ms}, log);
  EXPECT_EQ(bsp.Options().MaxQueueSize, 2048u);
  EXPECT_EQ(bsp.Options().MaxExportBatchSize, 512u);
  bsp.OnEnd(Finished("lonely"));
  EXPECT_TRUE(collector.WaitForSpans(1, 5s));
}

TEST_F(Tracing, ExportFailuresAreLoggedAndReturnedByTheFlush) {
  auto exporter = std::make_shared<GatedExporter>();
  // Opened beforehand, so that Export returns its error at once instead of blocking.
  exporter->Open();
  exporter->Fail(NewError("collector said no"));
  BatchSpanProcessor bsp(exporter, {.BatchTimeout = std::chrono::hours(1)}, log);
  bsp.OnEnd(Finished("a"));
  // A single span neither fills the batch nor meets the timeout, so this flush is what sends it
  // and has the export's error to return. The error reaches the caller and the log.
  auto err = bsp.ForceFlush(Context::Background().WithTimeout(5s));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "collector said no");
  EXPECT_EQ(Logged("Failed to export spans"), 1u);
}

TEST_F(Tracing, ShutdownPastItsDeadlineReportsTheDeadline) {
  auto exporter = std::make_shared<GatedExporter>();
  BatchSpanProcessor bsp(exporter, {.BatchTimeout = std::chrono::hours(1)}, log);
  bsp.OnEnd(Finished("stuck"));
  // The gate is still closed, so the export cannot finish. Shutdown has to give up after 100 ms
  // and name the deadline as the cause, not wait for the worker.
  auto err = bsp.Shutdown(Context::Background().WithTimeout(100ms));
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
  exporter->Open();  // the left-behind worker finishes on its own
}

// A null target marks an endpoint that must be refused. For the others the scheme and path are cut
// off, a missing port becomes 4317, and an IPv6 address keeps its brackets so that its colons are
// not taken for the port's.
TEST_F(Tracing, OTLPTargetsFromEndpointValues) {
  struct Case {
    const char* endpoint;
    const char* target;
  } cases[] = {
      {"http://localhost:4317", "localhost:4317"},
      {"https://collector.example:4318/v1/traces", "collector.example:4318"},
      {"collector", "collector:4317"},
      {"http://[::1]:5555", "[::1]:5555"},
      {"http://[::1]", "[::1]:4317"},
      {"http://", nullptr},
      {"", nullptr},
      // gRPC's own target URIs go to gRPC as they are.
      {"dns:///collector.example:4317", "dns:///collector.example:4317"},
      {"DNS:///collector.example:4317", "DNS:///collector.example:4317"},
      {"unix:/run/otel/collector.sock", "unix:/run/otel/collector.sock"},
      {"dns:///", nullptr},
  };
  for (const auto& c : cases) {
    auto t = OTLPTarget(c.endpoint);
    if (c.target) {
      ASSERT_TRUE(t) << c.endpoint;
      EXPECT_EQ(*t, c.target);
    } else {
      EXPECT_FALSE(t) << c.endpoint;
    }
  }
  // Only the https scheme, in upper or lower case, turns TLS on. A bare host and port or one of
  // gRPC's own URIs stays in plain text.
  for (auto [endpoint, tls] : std::initializer_list<std::pair<const char*, bool>>{
           {"https://collector.example:4317", true},
           {"HTTPS://collector.example", true},
           {"http://collector.example:4317", false},
           {"collector.example:4317", false},
           {"dns:///collector.example:4317", false},
       }) {
    EXPECT_EQ(OTLPEndpointUsesTLS(endpoint), tls) << endpoint;
  }
}

// gRPC status codes, as the collector answers them.
constexpr int kInvalidArgument = 3;
constexpr int kUnavailable = 14;

// The payload makes up nearly all of the encoded span, so a test can steer the size of a request
// through the byte count.
SpanData WithAttribute(const std::string& name, std::size_t bytes) {
  SpanData s = Finished(name);
  s.Attrs.push_back({"payload", std::string(bytes, 'p')});
  return s;
}

TEST_F(Tracing, TransientExportFailuresAreRetried) {
  struct Case {
    const char* name;
    // The collector refuses this many calls, and the attempts include the first one. Two refusals
    // out of four attempts give 3 calls and a delivery, an invalid argument is not tried again,
    // and ten refusals use up all 3 attempts.
    int failures, code, attempts;
    bool delivered;
    int calls;
  } cases[] = {
      {"unavailable twice, then taken", 2, kUnavailable, 4, true, 3},
      {"a refusal is final", 1, kInvalidArgument, 4, false, 1},
      {"tries end after the last attempt", 10, kUnavailable, 3, false, 3},
  };
  for (const auto& c : cases) {
    testing::OTLPReceiver collector;
    collector.FailNext(c.failures, c.code);
    auto exporter = NewOTLPTraceExporter(
        {.Endpoint = collector.Endpoint(), .MaxAttempts = c.attempts, .InitialBackoff = 10ms});
    ASSERT_TRUE(exporter) << c.name;
    auto err = (*exporter)->Export(Context::Background().WithTimeout(10s), {Finished("a")});
    EXPECT_EQ(!err, c.delivered) << c.name << ": " << err.Message();
    EXPECT_EQ(collector.Calls(), c.calls) << c.name;
    EXPECT_EQ(collector.SpanCount(), c.delivered ? 1u : 0u) << c.name;
  }
}

// A collector refuses messages over 4 MiB: a batch of large spans goes in several calls.
TEST_F(Tracing, ExportRequestsStayBelowTheCollectorsMessageLimit) {
  testing::OTLPReceiver collector;
  auto exporter = NewOTLPTraceExporter({.Endpoint = collector.Endpoint()});
  ASSERT_TRUE(exporter);
  std::vector<SpanData> batch;
  // Each span takes a little over 1 MiB once its ids and name are added, so no more than three fit
  // under 4 MiB, and twelve spans need at least four requests.
  for (int i = 0; i < 12; ++i) batch.push_back(WithAttribute("big-" + std::to_string(i), 1u << 20));
  ASSERT_FALSE((*exporter)->Export(Context::Background().WithTimeout(30s), batch));
  EXPECT_EQ(collector.SpanCount(), 12u);
  auto requests = collector.Requests();
  EXPECT_GE(requests.size(), 4u);
  for (const auto& r : requests) EXPECT_LE(r.ByteSizeLong(), 4u << 20);
  // The spans keep their order across the requests.
  std::vector<std::string> names;
  // Walks the requests in the order they arrived, so the names show both the split between calls
  // and the order within each.
  for (const auto& r : requests) {
    for (const auto& rs : r.resource_spans()) {
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& span : ss.spans()) names.push_back(span.name());
      }
    }
  }
  ASSERT_EQ(names.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(names[i], "big-" + std::to_string(i));
}

// An "https" endpoint is spoken to over TLS: a collector in plain text cannot understand it.
TEST_F(Tracing, HttpsEndpointsSpeakTLS) {
  testing::OTLPReceiver collector;
  const std::string port = std::to_string(collector.Port());
  for (auto [endpoint, delivered] : std::initializer_list<std::pair<std::string, bool>>{
           {"http://127.0.0.1:" + port, true},
           {"dns:///127.0.0.1:" + port, true},
           {"https://127.0.0.1:" + port, false},
       }) {
    // Building the exporter succeeds for all three endpoints, as the mismatch shows only once a
    // call is made. A single attempt keeps the failing row short.
    auto exporter = NewOTLPTraceExporter({.Endpoint = endpoint, .MaxAttempts = 1});
    ASSERT_TRUE(exporter) << endpoint;
    // The rows share one collector, so each looks at the increase and not at the total.
    const auto before = collector.SpanCount();
    auto err = (*exporter)->Export(Context::Background().WithTimeout(5s), {Finished("a")});
    EXPECT_EQ(!err, delivered) << endpoint << ": " << err.Message();
    EXPECT_EQ(collector.SpanCount() - before, delivered ? 1u : 0u) << endpoint;
  }
}

// A collector that is down fails every batch, every few seconds: one line, not one per batch.
TEST_F(Tracing, FailedExportsAreLoggedSampled) {
  auto exporter = std::make_shared<GatedExporter>();
  exporter->Open();
  exporter->Fail(NewError("collector is down"));
  // With a batch size of 1 each span becomes an export of its own, which makes thirty failures in
  // a row.
  BatchSpanProcessor bsp(exporter, {.MaxExportBatchSize = 1, .BatchTimeout = std::chrono::hours(1)},
                         log);
  for (int i = 0; i < 30; ++i) {
    bsp.OnEnd(Finished("a"));
    // Its error, or none when the batch went out before the flush was asked for.
    (void)bsp.ForceFlush(Context::Background().WithTimeout(5s));
  }
  // All thirty exports did take place, so the single log line comes from sampling and not from
  // batches that were never tried.
  EXPECT_EQ(exporter->Batches().size(), 30u);
  EXPECT_EQ(Logged("Failed to export spans"), 1u);
}

telemetry::Config ServiceConfig(const std::string& endpoint) {
  telemetry::Config cfg;
  cfg.ServiceName = "proxy";
  cfg.ServiceVersion = "1.0.0";
  cfg.Environment = "test";
  cfg.MetricsEnabled = true;
  cfg.TracingEnabled = true;
  cfg.OTLPEndpoint = endpoint;
  return cfg;
}

TEST_F(Tracing, ServiceShutdownFlushesQueuedSpans) {
  testing::OTLPReceiver collector;
  // A registry of its own keeps this test's metrics out of the process-wide one.
  Registry registry;
  auto svc = Init(Context::Background(), ServiceConfig(collector.Endpoint()), log, registry);
  ASSERT_TRUE(svc) << svc.error().Message();
  ASSERT_TRUE((*svc)->Tracing);
  ASSERT_TRUE((*svc)->Metrics);
  for (int i = 0; i < 3; ++i) (*svc)->Tracer->StartSpan(Context::Background(), "queued")->End();
  // Three spans do not fill a batch and its delay has not passed, so the spans counted after the
  // shutdown must have been sent by it.
  EXPECT_EQ(collector.SpanCount(), 0u) << "nothing is sent before the batch is due";
  EXPECT_FALSE((*svc)->Shutdown(Context::Background()));
  EXPECT_EQ(collector.SpanCount(), 3u);
  EXPECT_EQ(Logged("Shutting down service telemetry"), 1u);
  EXPECT_EQ(Logged("Service telemetry shutdown completed"), 1u);
  EXPECT_EQ(Logged("Failed to shutdown tracing"), 0u);
  // Spans after the shutdown are not recorded.
  EXPECT_FALSE((*svc)->Tracer->StartSpan(Context::Background(), "late")->IsRecording());
}

TEST_F(Tracing, ServiceShutdownReportsTheProvidersError) {
  testing::OTLPReceiver collector;
  collector.FailWith("collector is draining");
  Registry registry;
  auto svc = Init(Context::Background(), ServiceConfig(collector.Endpoint()), log, registry);
  ASSERT_TRUE(svc);
  (*svc)->Tracer->StartSpan(Context::Background(), "lost")->End();
  // The collector's refusal has to come back through exporter, provider and service, with the
  // exporter's prefix and the gRPC status still readable in the message.
  auto err = (*svc)->Shutdown(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "traces export: rpc error: code = Unavailable desc = collector is draining");
  auto line = LogLine("Failed to shutdown tracing");
  EXPECT_NE(line.find("\"service\":\"proxy\""), std::string::npos) << line;
  EXPECT_NE(line.find("collector is draining"), std::string::npos) << line;
  // The completion line is written only after a shutdown without errors, so the log never shows
  // the failure and the success together.
  EXPECT_EQ(Logged("Service telemetry shutdown completed"), 0u);
}

TEST_F(Tracing, UnreachableCollectorFailsFastAtShutdown) {
  Registry registry;
  // Nothing listens on port 1 of the loopback address.
  auto svc = Init(Context::Background(), ServiceConfig("http://127.0.0.1:1"), log, registry);
  ASSERT_TRUE(svc);
  (*svc)->Tracer->StartSpan(Context::Background(), "lost")->End();
  // Taken after the span has ended, so only the shutdown is timed. The steady clock is not moved
  // by changes to the system time.
  auto started = std::chrono::steady_clock::now();
  auto err = (*svc)->Shutdown(Context::Background());
  ASSERT_TRUE(err);
  // Only the status code is compared, because the rest of the message is gRPC's own wording of the
  // connection failure.
  EXPECT_NE(err.Message().find("code = Unavailable"), std::string::npos) << err.Message();
  // The shutdown gets a context without a deadline, so the limit on retrying a dead collector has
  // to come from the telemetry code itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(Tracing, DefaultSettingsInstallNoProviderAndBuildTheProxyMetrics) {
  telemetry::Config cfg;
  cfg.ServiceName = "proxy";
  cfg.MetricsEnabled = true;
  Registry registry;
  auto svc = Init(Context::Background(), cfg, log, registry);
  ASSERT_TRUE(svc);
  EXPECT_FALSE(TracingActive());
  // With tracing off nothing is installed for the process: no provider, and no observer on the
  // HTTP exchanges.
  EXPECT_EQ(GetTracerProvider(), nullptr);
  EXPECT_EQ(http::CurrentExchangeObserver(), nullptr);
  EXPECT_FALSE((*svc)->Tracing);
  // The middleware is null in this state, so code that builds a handler chain has to test for it
  // before adding it.
  EXPECT_EQ((*svc)->TracingMiddleware({}), nullptr);
  // The service holds its metrics through a more general type; the cast shows which implementation
  // the default settings build.
  EXPECT_NE(std::dynamic_pointer_cast<ProxyMetrics>((*svc)->Metrics), nullptr);
  auto line = LogLine("Initializing telemetry");
  EXPECT_NE(line.find("\"tracing_enabled\":false"), std::string::npos) << line;
  EXPECT_NE(line.find("\"metrics_enabled\":true"), std::string::npos) << line;
  EXPECT_EQ(Logged("Service telemetry initialized successfully"), 1u);
  // Shutting down succeeds even though there is no provider to flush.
  EXPECT_FALSE((*svc)->Shutdown(Context::Background()));
}

TEST_F(Tracing, DisabledTracingGivesATracerThatRecordsNothing) {
  // An empty configuration has tracing off. That is no error: the result has a null provider but a
  // tracer that can be used, so instrumented code needs no check of its own.
  auto tracing = InitTracing(Context::Background(), {}, log);
  ASSERT_TRUE(tracing);
  EXPECT_EQ(tracing->TraceProvider, nullptr);
  EXPECT_EQ(Logged("OpenTelemetry tracing disabled"), 1u);
  auto span = tracing->Tracer->StartSpan(Context::Background(), "nothing");
  EXPECT_FALSE(span->IsRecording());
  // The span has no valid ids, so there is no trace context to pass on to other services.
  EXPECT_FALSE(span->Context().IsValid());
  EXPECT_FALSE(tracing->Shutdown(Context::Background()));
}

TEST_F(Tracing, NoEndpointAndNoConsoleGiveAProviderWithoutProcessors) {
  auto tracing = InitTracing(Context::Background(), Enabled(""), log);
  ASSERT_TRUE(tracing);
  EXPECT_TRUE(tracing->TraceProvider->Processors().empty());
  EXPECT_EQ(Logged("OpenTelemetry tracing initialized successfully"), 1u);
  EXPECT_EQ(Logged("OTLP trace exporter configured"), 0u);
  // The sampler still says yes, so the span records its data even though no processor is there to
  // receive it.
  EXPECT_TRUE(tracing->Tracer->StartSpan(Context::Background(), "nowhere")->IsRecording());
}

TEST_F(Tracing, ConsoleExporterWritesEachSpanAsIndentedJSON) {
  // Declared before the tracing objects, which reach it through a plain pointer in the
  // configuration. Locals are destroyed in reverse order, so the stream outlives them.
  std::ostringstream out;
  auto cfg = Enabled("");
  cfg.ConsoleOutput = true;
  cfg.ConsoleWriter = &out;
  auto tracing = InitTracing(Context::Background(), cfg, log);
  ASSERT_TRUE(tracing);
  EXPECT_EQ(Logged("SimpleSpanProcessor is not recommended for production use, consider using "
                   "BatchSpanProcessor instead."),
            1u);
  EXPECT_EQ(Logged("Console trace exporter configured"), 1u);
  auto span = tracing->Tracer->StartSpan(Context::Background(), "printed");
  span->End();
  // Read without a flush or a shutdown: the simple processor exports inside End, so the text is
  // complete as soon as that call returns.
  auto text = out.str();
  EXPECT_NE(text.find("{\n  \"Name\": \"printed\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"TraceID\": \"" + HexID(span->Context().trace_id) + "\""),
            std::string::npos);
}

}  // namespace
}  // namespace quorvex::common::telemetry
