// Spans of HTTP traffic end to end: requests to a server on loopback whose handler calls an
// upstream stand-in; the spans go over gRPC to a collector on loopback.
#include "common/telemetry/http_tracing.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "common/http/client.hpp"
#include "common/http/router.hpp"
#include "common/logger/stacktrace.hpp"
#include "common/middleware/recovery.hpp"
#include "common/middleware/request_logger.hpp"
#include "common/telemetry/service.hpp"
#include "support/http_server_test_client.hpp"
#include "support/http_server_test_server.hpp"
#include "support/http_test_server.hpp"
#include "support/otlp_receiver.hpp"

namespace quorvex::common::telemetry {
namespace {

namespace asio = boost::asio;
namespace lg = logger;
using namespace std::chrono_literals;
using http::RequestContext;
using opentelemetry::proto::trace::v1::Span;

// The ids a calling client puts in its "traceparent" header, in hex: 32 digits for the trace and
// 16 for the span.
constexpr std::string_view kIncomingTrace = "0af7651916cd43dd8448eb211c80319c";
constexpr std::string_view kIncomingSpan = "b7ad6b7169203331";

// Exported spans carry their ids as raw bytes in a string, so they are turned into hex before
// being compared with header and log text.
std::string Hex(const std::string& bytes) {
  return HexID(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Flattens a span's attributes to text so that tests can compare them uniformly; an integer status
// 200 becomes "200". Values that are neither strings nor integers are left out, and looking up an
// absent key in the result yields an empty string.
std::map<std::string, std::string> Attrs(const Span& s) {
  std::map<std::string, std::string> out;
  for (const auto& kv : s.attributes()) {
    const auto& v = kv.value();
    if (v.has_string_value()) out[kv.key()] = v.string_value();
    if (v.has_int_value()) out[kv.key()] = std::to_string(v.int_value());
  }
  return out;
}

// A server whose chain is recovery, the server-span step (when tracing is on) and the request
// logger; its routes call the upstream stand-in with the process's HTTP client.
struct TracedServer {
  // Declaration order matters from here on: the logger is built from the sink, and destruction
  // runs in reverse, so the HTTP server goes before the client, collector and upstream its routes
  // use.
  std::shared_ptr<testing::CapturingSink> sink = std::make_shared<testing::CapturingSink>();
  lg::Logger log = testing::CaptureLogger(sink);
  // Answers 404 to targets that start with "/missing" and 200 to others, which lets a request
  // choose the upstream's outcome.
  testing::HttpTestServer upstream{[](testing::TestExchange& x) -> asio::awaitable<void> {
    co_await x.Write(
        testing::RawResponse(x.Request().Target.starts_with("/missing") ? 404 : 200, {}, "{}"));
  }};
  std::unique_ptr<testing::OTLPReceiver> collector;
  // Stays empty when tracing is off. The chain below decides by it whether to add the span step
  // and the log's trace fields.
  std::optional<TracingComponents> tracing;
  std::shared_ptr<http::Client> client = std::make_shared<http::Client>();
  std::unique_ptr<testing::TestHTTPServer> server;

  // Tracing is set up before the server, because the callback that builds the routes looks at it.
  // That callback and its handlers hold this object's address, so it must stay in place while the
  // server runs.
  explicit TracedServer(bool traced) {
    // The recovery filter's first stack trace reads the program's debug information, which on
    // a loaded machine takes seconds; read it before any request does.
    (void)lg::CaptureStack(nullptr);
    if (traced) {
      // The collector has to be running first, as its endpoint goes into the configuration.
      collector = std::make_unique<testing::OTLPReceiver>();
      TracingConfig cfg;
      cfg.ServiceName = "proxy";
      cfg.Enabled = true;
      cfg.OTLPEndpoint = collector->Endpoint();
      auto t = InitTracing(Context::Background(), cfg, log);
      EXPECT_TRUE(t);
      tracing = *t;
    }
    server = std::make_unique<testing::TestHTTPServer>([this](http::Router& r) {
      middleware::RecoveryConfig recovery;
      recovery.Logger = log;
      // Recovery is outermost, so an exception passes the span step, which records it, before it
      // is turned into a 500. The logger is innermost and so runs while the server span exists,
      // whose ids it writes.
      r.Use(middleware::Recovery(recovery));
      if (tracing) r.Use(ServerSpans(tracing->Tracer, GetTextMapPropagator(), {"/health"}));
      r.Use(middleware::RequestLogger({.Logger = log, .TraceFields = tracing.has_value()}));
      r.GET("/v1/tools/:name", [this](RequestContext& c) -> asio::awaitable<void> {
        std::string tool(c.Param("name"));
        // Goes onto the server span by way of the request's context; the upstream call further
        // down has its attributes attached separately.
        SetMCPAttributes(c.Context(),
                         {.Method = "tools/call", .ToolName = tool, .Server = "alpha"});
        http::ClientRequest req;
        req.Method = "POST";
        // Tool "gone" is routed to the 404 answer. The query holds a marker that a test later
        // looks for in the exported attributes.
        req.URL = upstream.URL() + (tool == "gone" ? "/missing" : "/mcp") + "?api_key=SECRET";
        // Nested attributes add to the outer ones.
        auto call = WithMCPAttributes(
            WithMCPAttributes(c.Context(), {.Method = "tools/call", .Server = "alpha"}),
            {.ToolName = tool});
        // The call's context derives from the request's, which is how the client span becomes a
        // child of the server span.
        auto resp = co_await client->Do(call, std::move(req));
        // Answers 200 whatever the upstream said and puts the upstream's status in the body. For
        // "gone" that gives status 200 with body "404", so the two outcomes can be checked apart.
        c.String(200, resp ? std::to_string(resp->StatusCode) : resp.error().Message());
      });
      r.GET("/health", [](RequestContext& c) -> asio::awaitable<void> {
        c.String(200, "OK");
        co_return;
      });
      r.GET("/unavailable", [](RequestContext& c) -> asio::awaitable<void> {
        c.String(503, "down");
        co_return;
      });
      // The co_return after the throw is not reached, but it makes the lambda a coroutine, so the
      // exception surfaces when the handler is awaited.
      r.GET("/boom", [](RequestContext&) -> asio::awaitable<void> {
        throw std::runtime_error("handler blew up");
        co_return;
      });
    });
  }

  ~TracedServer() {
    // The client's pooled connections run on the server's I/O context: close them first.
    client.reset();
    // Requests must have ended before the tracing hooks below are taken away.
    server->Stop(1s);
    // These three are set for the whole process. Resetting them lets the next test start without
    // tracing, which the test with tracing off asserts.
    SetTracerProvider(nullptr);
    SetTextMapPropagator(nullptr);
    http::SetExchangeObserver(nullptr);
  }

  // (`testing::RawResponse` also names the stand-in's answer builder.)
  struct testing::RawResponse Get(const std::string& path,
                                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Opens a new connection for the request and asks the server to close it afterwards. If no
    // answer can be read the result is an empty response, so the caller's own checks fail instead
    // of this helper.
    testing::RawHttpClient c(server->Port());
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    EXPECT_TRUE(c.Send(req + "\r\n"));
    auto r = c.Read();
    return r ? *r : (struct testing::RawResponse){};
  }

  // Every exported span, after flushing the provider.
  std::vector<Span> Spans() {
    // Finished spans may still be waiting for export, so they are flushed before the collector is
    // read. ForceFlush returns an error value, and false means there was none. Needs a server
    // built with tracing on, since both the provider and the collector are dereferenced.
    EXPECT_FALSE(tracing->TraceProvider->ForceFlush(Context::Background().WithTimeout(5s)));
    std::vector<Span> out;
    for (const auto& req : collector->Requests()) {
      for (const auto& rs : req.resource_spans()) {
        for (const auto& ss : rs.scope_spans())
          out.insert(out.end(), ss.spans().begin(), ss.spans().end());
      }
    }
    return out;
  }

  // Returns the first log line whose message is exactly msg, or an empty string. The quotes in the
  // search keep a longer message that merely contains the text from matching.
  std::string LogLine(const std::string& msg) const {
    std::istringstream lines(sink->Text());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"msg\":\"" + msg + "\"") != std::string::npos) return line;
    }
    return {};
  }
};

// Gives the first span of that kind, or null. The pointer leads into the caller's vector, which
// must outlive it and stay unchanged.
const Span* Find(const std::vector<Span>& spans, Span::SpanKind kind) {
  for (const auto& s : spans) {
    if (s.kind() == kind) return &s;
  }
  return nullptr;
}

TEST(HTTPTracing, IncomingTraceContinuesThroughTheServerSpanToTheUpstream) {
  TracedServer t(true);
  // The final "01" marks the trace as sampled by the caller, so the server is expected to record
  // and export its part.
  auto r = t.Get("/v1/tools/search", {{"traceparent", "00-" + std::string(kIncomingTrace) + "-" +
                                                          std::string(kIncomingSpan) + "-01"},
                                      {"tracestate", "vendor=abc"},
                                      {"baggage", "tenant=acme"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "200");

  auto spans = t.Spans();
  // One span for the incoming request and one for the call it made upstream.
  ASSERT_EQ(spans.size(), 2u);
  const Span* server = Find(spans, Span::SPAN_KIND_SERVER);
  const Span* client = Find(spans, Span::SPAN_KIND_CLIENT);
  ASSERT_TRUE(server && client);
  // The name holds the route pattern, not the path, so requests for different tools share one span
  // name; the concrete path is kept as an attribute.
  EXPECT_EQ(server->name(), "GET /v1/tools/:name");
  EXPECT_EQ(Hex(server->trace_id()), kIncomingTrace);
  EXPECT_EQ(Hex(server->parent_span_id()), kIncomingSpan);
  // The client's own trace state is not carried on.
  EXPECT_EQ(server->trace_state(), "");
  auto sa = Attrs(*server);
  EXPECT_EQ(sa["http.route"], "/v1/tools/:name");
  EXPECT_EQ(sa["url.path"], "/v1/tools/search");
  EXPECT_EQ(sa["http.response.status_code"], "200");
  EXPECT_EQ(sa["mcp.method.name"], "tools/call");
  EXPECT_EQ(sa["gen_ai.tool.name"], "search");
  EXPECT_EQ(sa["quorvex.mcp.server"], "alpha");

  EXPECT_EQ(client->name(), "POST");
  EXPECT_EQ(client->trace_id(), server->trace_id());
  // Together with the checks above this fixes the chain: the caller's span, then the server span,
  // then the client span, in one trace.
  EXPECT_EQ(client->parent_span_id(), server->span_id());
  auto ca = Attrs(*client);
  // The handler added a query to this URL, and the exported value must end before it.
  EXPECT_EQ(ca["url.full"], t.upstream.URL() + "/mcp");
  EXPECT_EQ(ca["server.address"], "127.0.0.1");
  EXPECT_EQ(ca["server.port"], std::to_string(t.upstream.Port()));
  EXPECT_EQ(ca["http.response.status_code"], "200");
  EXPECT_EQ(ca["mcp.method.name"], "tools/call");
  EXPECT_EQ(ca["gen_ai.tool.name"], "search");
  EXPECT_EQ(ca["quorvex.mcp.server"], "alpha");
  for (const auto& s : spans) {
    for (const auto& [k, v] : Attrs(s)) EXPECT_EQ(v.find("SECRET"), std::string::npos) << k;
  }

  // The upstream stand-in got the client span's context, and none of what the client wrote into
  // "tracestate" and "baggage": any client could send its text that way to every service the
  // request reaches.
  auto received = t.upstream.Received();
  ASSERT_EQ(received.size(), 1u);
  // The parent sent on is the client span, neither the caller's span nor the server span, so the
  // upstream's own spans would hang below the call that reached it.
  EXPECT_EQ(received[0].Header.Get("traceparent"),
            "00-" + std::string(kIncomingTrace) + "-" + Hex(client->span_id()) + "-01");
  EXPECT_FALSE(received[0].Header.Has("tracestate"));
  EXPECT_FALSE(received[0].Header.Has("baggage"));

  // The request's log line carries the server span's ids.
  auto line = t.LogLine("Request completed");
  EXPECT_NE(line.find("\"trace_id\":\"" + std::string(kIncomingTrace) + "\""), std::string::npos)
      << line;
  EXPECT_NE(line.find("\"span_id\":\"" + Hex(server->span_id()) + "\""), std::string::npos) << line;
}

// Path and user agent come from the client, up to the header limit (1 MiB) each, anonymous
// requests too: the span keeps a bounded prefix.
TEST(HTTPTracing, ClientTextOnSpansIsBounded) {
  TracedServer t(true);
  // Both texts stay under the header limit, so the request is accepted, yet each is far longer
  // than what a span keeps.
  const std::string longName(200 * 1024, 'n');
  const std::string agent = "agent/" + std::string(300 * 1024, 'a');
  ASSERT_EQ(t.Get("/v1/tools/" + longName, {{"User-Agent", agent}}).status, 200);
  auto spans = t.Spans();
  const Span* server = Find(spans, Span::SPAN_KIND_SERVER);
  ASSERT_TRUE(server);
  // Spelled out in full because plain Span means the exported protobuf message in these tests.
  constexpr std::size_t kBound = quorvex::common::telemetry::Span::kMaxValueBytes;
  auto sa = Attrs(*server);
  for (const char* key : {"url.path", "user_agent.original", "gen_ai.tool.name"}) {
    EXPECT_EQ(sa[key].size(), kBound) << key;
  }
  EXPECT_EQ(sa["user_agent.original"], agent.substr(0, kBound));
  EXPECT_EQ(sa["url.path"], ("/v1/tools/" + longName).substr(0, kBound));
}

// The closing "00" says the caller did not sample. The decision holds for the whole trace: nothing
// is exported, but the upstream still receives the trace id with the flag off.
TEST(HTTPTracing, UnsampledIncomingTraceIsPropagatedButNotExported) {
  TracedServer t(true);
  auto r = t.Get("/v1/tools/search", {{"traceparent", "00-" + std::string(kIncomingTrace) + "-" +
                                                          std::string(kIncomingSpan) + "-00"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(t.Spans().empty());
  auto received = t.upstream.Received();
  ASSERT_EQ(received.size(), 1u);
  auto parent = ParseTraceParent(received[0].Header.Get("traceparent"));
  ASSERT_TRUE(parent);
  EXPECT_EQ(HexID(parent->trace_id), kIncomingTrace);
  // An unrecorded call still gets a span id of its own instead of passing on the caller's.
  EXPECT_NE(HexID(parent->span_id), kIncomingSpan);
  EXPECT_FALSE(parent->IsSampled());
}

// A missing header and a malformed one are treated alike: the server span has no parent and a
// fresh trace id.
TEST(HTTPTracing, RequestsWithoutAValidParentStartNewTraces) {
  TracedServer t(true);
  ASSERT_EQ(t.Get("/v1/tools/a").status, 200);
  ASSERT_EQ(t.Get("/v1/tools/b", {{"traceparent", "00-zz-not-valid"}}).status, 200);
  auto spans = t.Spans();
  std::set<std::string> traces;
  for (const auto& s : spans) {
    if (s.kind() == Span::SPAN_KIND_SERVER) {
      EXPECT_TRUE(s.parent_span_id().empty());
      traces.insert(s.trace_id());
    }
  }
  // A set keeps distinct ids, so 2 shows that the two requests did not end up in one trace.
  EXPECT_EQ(traces.size(), 2u);
}

TEST(HTTPTracing, ErrorsMarkTheSpansAndSkippedPathsHaveNone) {
  TracedServer t(true);
  EXPECT_EQ(t.Get("/health").status, 200);
  EXPECT_EQ(t.Get("/unavailable").status, 503);
  EXPECT_EQ(t.Get("/boom").status, 500);
  EXPECT_EQ(t.Get("/v1/tools/gone").body, "404");
  EXPECT_EQ(t.Get("/nowhere").status, 404);
  auto spans = t.Spans();
  std::map<std::string, const Span*> byName;
  // Points into spans, and a later span of the same name would replace an earlier one. The
  // requests above are chosen so that the names looked up below differ.
  for (const auto& s : spans) byName[s.name()] = &s;
  EXPECT_EQ(byName.count("GET /health"), 0u);
  using opentelemetry::proto::trace::v1::Status;
  // Indexing inserts a null pointer for a missing name, so the assertion both reports the absent
  // span and guards the dereference after it.
  ASSERT_TRUE(byName["GET /unavailable"]);
  EXPECT_EQ(byName["GET /unavailable"]->status().code(), Status::STATUS_CODE_ERROR);
  ASSERT_TRUE(byName["GET /boom"]);
  EXPECT_EQ(byName["GET /boom"]->status().code(), Status::STATUS_CODE_ERROR);
  // The span keeps the exception's text, although recovery has already turned the failure into a
  // 500.
  EXPECT_EQ(byName["GET /boom"]->status().message(), "handler blew up");
  ASSERT_EQ(byName["GET /boom"]->events_size(), 1);
  EXPECT_EQ(byName["GET /boom"]->events(0).name(), "exception");
  // An upstream 404 is an error of the client span, not of the request that answered 200.
  ASSERT_TRUE(byName["POST"]);
  EXPECT_EQ(byName["POST"]->status().code(), Status::STATUS_CODE_ERROR);
  EXPECT_EQ(byName["GET /v1/tools/:name"]->status().code(), Status::STATUS_CODE_UNSET);
  // No route: the span is named after the method alone and a 404 is no server error.
  ASSERT_TRUE(byName["GET"]);
  EXPECT_EQ(Attrs(*byName["GET"])["http.response.status_code"], "404");
  EXPECT_EQ(byName["GET"]->status().code(), Status::STATUS_CODE_UNSET);
}

TEST(HTTPTracing, TracingOffAddsNothingToUpstreamCallsOrLogs) {
  TracedServer t(false);
  // Also fails if a tracer from an earlier test in the same process was left in place.
  ASSERT_FALSE(TracingActive());
  auto r = t.Get("/v1/tools/search", {{"traceparent", "00-" + std::string(kIncomingTrace) + "-" +
                                                          std::string(kIncomingSpan) + "-01"}});
  ASSERT_EQ(r.status, 200);
  auto received = t.upstream.Received();
  ASSERT_EQ(received.size(), 1u);
  // With tracing off even a valid incoming header is not forwarded.
  EXPECT_FALSE(received[0].Header.Has("traceparent"));
  auto line = t.LogLine("Request completed");
  // Makes sure a line was found; the absence check below would pass on an empty string.
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.find("trace_id"), std::string::npos) << line;
}

}  // namespace
}  // namespace quorvex::common::telemetry
