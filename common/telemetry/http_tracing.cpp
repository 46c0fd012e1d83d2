/*
 * Opens a server span around each traced request and a client span around each outgoing exchange,
 * and carries the trace position between them. The server side extracts the caller's position from
 * the headers, starts its span and puts the new context on the request, so that calls made under
 * that context become children. The client side injects its own span's position into the outgoing
 * headers. MCP details travel in the context, from which client spans and label lookups read them.
 */
#include "common/telemetry/http_tracing.hpp"

#include <atomic>
#include <boost/url/parse.hpp>
#include <set>

namespace quorvex::common::telemetry {
namespace {

// The MCP attributes of the upstream calls made under a context, owned by the context.
struct MCPCall {
  std::string Method;
  std::string ToolName;
  std::string PromptName;
  std::string ResourceURI;
  std::string Server;
};

// Context key; `type` names the value stored under it.
struct MCPCallKey {
  using type = MCPCall;
};

// Once set, MCP details are stored in contexts even while tracing is inactive, for readers such as
// `MCPCallOf`.
std::atomic<bool> keepMCPAttributes{false};

// Empty values are skipped, so a span carries no blank attributes.
void Apply(Span& span, std::string_view method, std::string_view tool, std::string_view prompt,
           std::string_view resource, std::string_view server) {
  if (!method.empty()) span.SetAttribute("mcp.method.name", std::string(method));
  if (!tool.empty()) span.SetAttribute("gen_ai.tool.name", std::string(tool));
  if (!prompt.empty()) span.SetAttribute("gen_ai.prompt.name", std::string(prompt));
  if (!resource.empty()) span.SetAttribute("mcp.resource.uri", std::string(resource));
  if (!server.empty()) span.SetAttribute("quorvex.mcp.server", std::string(server));
}

// What a client may carry in is its place in a trace. Its "tracestate" and "baggage" are its own
// text, which would travel unchecked to Vault, the identity provider, Consul and every upstream
// server the request reaches: they are dropped.
common::Context TracePositionOnly(common::Context ctx) {
  if (const auto* remote = ctx.Value<ActiveSpanKey>(); remote && !remote->trace_state.empty()) {
    // The value in the context is read-only, so a cleared copy is stored over it in a derived
    // context.
    SpanContext kept = *remote;
    kept.trace_state.clear();
    ctx = ctx.WithValue<ActiveSpanKey>(std::move(kept));
  }
  if (ctx.Value<BaggageKey>()) ctx = ctx.WithValue<BaggageKey>(Baggage{});
  return ctx;
}

// An empty `given` means "not specified" and leaves the earlier value in place.
void Keep(std::string& kept, std::string_view given) {
  if (!given.empty()) kept = std::string(given);
}

class ClientSpan : public http::ObservedExchange {
 public:
  explicit ClientSpan(std::shared_ptr<Span> span) : span_(std::move(span)) {}
  // With an error there is no status to record. Otherwise any status from 400 up marks the span
  // failed: a 404 sets error.type to "404", because for a caller a refused request is a failure
  // too.
  void End(int status, const Error& err) override {
    if (err) {
      span_->SetAttribute("error.type", std::string("request_failed"));
      span_->SetStatus(StatusCode::Error, err.Message());
    } else {
      span_->SetAttribute("http.response.status_code", static_cast<std::int64_t>(status));
      if (status >= 400) {
        span_->SetAttribute("error.type", std::to_string(status));
        span_->SetStatus(StatusCode::Error);
      }
    }
    span_->End();
  }

 private:
  std::shared_ptr<Span> span_;
};

class ClientSpanObserver : public http::ExchangeObserver {
 public:
  ClientSpanObserver(std::shared_ptr<Tracer> tracer,
                     std::shared_ptr<const TextMapPropagator> propagator)
      : tracer_(std::move(tracer)), propagator_(std::move(propagator)) {}

  std::unique_ptr<http::ObservedExchange> Begin(const common::Context& ctx,
                                                http::ClientRequest& req) override {
    std::string method = req.Method.empty() ? std::string("GET") : req.Method;
    auto span = tracer_->StartSpan(ctx, method, {.Kind = SpanKind::Client});
    if (span->IsRecording()) {
      span->SetAttribute("http.request.method", method);
      // When the URL does not parse as an absolute URI, the address attributes are left out and
      // the span goes on without them.
      if (auto u = boost::urls::parse_absolute_uri(req.URL)) {
        span->SetAttribute("server.address", std::string(u->host()));
        auto port = u->port_number();
        // Without an explicit port the scheme's default is recorded: 443 for https, 80 for any
        // other scheme.
        if (!u->has_port()) port = u->scheme() == "https" ? 443 : 80;
        span->SetAttribute("server.port", static_cast<std::int64_t>(port));
        // Query and user information are left out: secrets may be injected there.
        span->SetAttribute("url.full", std::string(u->scheme()) + "://" +
                                           std::string(u->encoded_host_and_port()) +
                                           std::string(u->encoded_path()));
      }
      if (const auto* m = ctx.Value<MCPCallKey>()) {
        Apply(*span, m->Method, m->ToolName, m->PromptName, m->ResourceURI, m->Server);
      }
    }
    // Done outside the recording check, so the trace position is passed on for unrecorded spans as
    // well. The context is overlaid with the new span, making the receiver's parent this call and
    // not the surrounding request. It must precede the move of `span` below.
    propagator_->Inject(ctx.WithValue<ActiveSpanKey>(span->Context()), req.Header);
    return std::make_unique<ClientSpan>(std::move(span));
  }

 private:
  std::shared_ptr<Tracer> tracer_;
  std::shared_ptr<const TextMapPropagator> propagator_;
};

struct SpanState {
  std::shared_ptr<Tracer> tracer;
  std::shared_ptr<const TextMapPropagator> propagator;
  // The transparent comparator allows lookups by string view without building a string.
  std::set<std::string, std::less<>> skip;
};

// Holds `state` by reference across suspensions, so the handler that owns the settings must
// outlive the request.
boost::asio::awaitable<void> TraceRequest(const SpanState& state, http::RequestContext& c) {
  if (state.skip.contains(c.Path())) {
    co_await c.Next();
    co_return;
  }
  auto parent = TracePositionOnly(state.propagator->Extract(c.Context(), c.Request().headers));
  // The name uses the route pattern, not the raw path, which keeps the number of distinct names
  // small; without a route it is the method alone, such as "GET".
  std::string name(c.Method());
  if (!c.FullPath().empty()) name.append(" ").append(c.FullPath());
  auto [ctx, span] = state.tracer->Start(parent, name, {.Kind = SpanKind::Server});
  if (span->IsRecording()) {
    span->SetAttribute("http.request.method", std::string(c.Method()));
    span->SetAttribute("url.path", std::string(c.Path()));
    if (!c.FullPath().empty()) span->SetAttribute("http.route", std::string(c.FullPath()));
    span->SetAttribute("client.address", c.ClientIP());
    if (auto ua = c.GetHeader("User-Agent"); !ua.empty()) {
      span->SetAttribute("user_agent.original", std::string(ua));
    }
  }
  // Must come before `Next`, or later handlers would start their spans under the old context.
  c.SetContext(std::move(ctx));
  // The span is ended on the exception paths too, and the exception is passed on unchanged to the
  // outer handlers.
  try {
    co_await c.Next();
  } catch (const std::exception& e) {
    span->RecordError(e.what());
    span->SetStatus(StatusCode::Error, e.what());
    span->End();
    throw;
  } catch (...) {
    span->SetStatus(StatusCode::Error, "unknown exception");
    span->End();
    throw;
  }
  int status = c.Status();
  span->SetAttribute("http.response.status_code", static_cast<std::int64_t>(status));
  // Unlike in client spans, a 4xx is not an error here: the server answered a bad request
  // correctly. So 404 leaves the status unset, while 503 sets error.type to "503".
  if (status >= 500) {
    span->SetAttribute("error.type", std::to_string(status));
    span->SetStatus(StatusCode::Error);
  }
  span->End();
}

}  // namespace

http::HandlerFunc ServerSpans(std::shared_ptr<Tracer> tracer,
                              std::shared_ptr<const TextMapPropagator> propagator,
                              std::vector<std::string> skipPaths) {
  // Shared and const, so copies of the handler use one set of settings without locking.
  auto settings = std::make_shared<const SpanState>(
      SpanState{std::move(tracer), std::move(propagator), {skipPaths.begin(), skipPaths.end()}});
  return [settings](http::RequestContext& c) { return TraceRequest(*settings, c); };
}

std::shared_ptr<http::ExchangeObserver> NewClientSpanObserver(
    std::shared_ptr<Tracer> tracer, std::shared_ptr<const TextMapPropagator> propagator) {
  return std::make_shared<ClientSpanObserver>(std::move(tracer), std::move(propagator));
}

void SetMCPAttributes(const common::Context& ctx, const MCPAttributes& a) {
  // Checked first to spare the context lookup while tracing is off.
  if (!TracingActive()) return;
  if (auto* span = SpanFromContext(ctx); span && span->IsRecording()) {
    Apply(*span, a.Method, a.ToolName, a.PromptName, a.ResourceURI, a.Server);
  }
}

common::Context WithMCPAttributes(const common::Context& ctx, const MCPAttributes& a) {
  // With no tracing and no request to keep the details, nothing would read them, so the context is
  // returned as it is.
  if (!TracingActive() && !keepMCPAttributes.load(std::memory_order_relaxed)) return ctx;
  MCPCall call;
  // Starts from the enclosing call's details, so nested calls add to them: an outer server name
  // survives an inner call that gives only a tool name.
  if (const auto* outer = ctx.Value<MCPCallKey>()) call = *outer;
  Keep(call.Method, a.Method);
  Keep(call.ToolName, a.ToolName);
  Keep(call.PromptName, a.PromptName);
  Keep(call.ResourceURI, a.ResourceURI);
  Keep(call.Server, a.Server);
  return ctx.WithValue<MCPCallKey>(std::move(call));
}

void KeepMCPAttributes() {
  // There is no way back to false; relaxed order suffices because the flag publishes no other
  // data.
  keepMCPAttributes.store(true, std::memory_order_relaxed);
}

MCPCallLabels MCPCallOf(const common::Context& ctx) {
  const auto* m = ctx.Value<MCPCallKey>();
  // Labels are empty when the context has no MCP details, including when `WithMCPAttributes` did
  // not store them.
  return m ? MCPCallLabels{m->Method, m->Server} : MCPCallLabels{};
}

}  // namespace quorvex::common::telemetry
