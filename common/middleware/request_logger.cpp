#include "common/middleware/request_logger.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <set>

namespace quorvex::common::middleware {
namespace {

namespace lg = logger;

// A request ID must be unique, not secret: a Mersenne Twister per thread, seeded once from the
// system's entropy source, spares the system call per request that the entropy source costs
// (measured at a sixth of the whole chain).
std::string NewRequestID() {
  thread_local boost::uuids::random_generator_mt19937 gen;
  return boost::uuids::to_string(gen());
}

// A client's own request ID is kept when it is short visible text: it goes into every log entry
// of the request and back into the answer.
constexpr std::size_t kMaxClientRequestID = 128;
bool UsableRequestID(std::string_view id) {
  if (id.empty() || id.size() > kMaxClientRequestID) return false;
  for (unsigned char ch : id) {
    if (ch < 0x21 || ch > 0x7E) return false;
  }
  return true;
}

// The query with every value masked: values can carry tokens or OAuth codes.
std::string RedactedQuery(std::string_view query) {
  std::string out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    if (!out.empty()) out += '&';
    auto eq = pair.find('=');
    out.append(pair.substr(0, eq));
    if (eq != std::string_view::npos) out += "=[REDACTED]";
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

struct LoggerState {
  std::set<std::string, std::less<>> skip;
  lg::Logger logger;
  bool trace;
};

boost::asio::awaitable<void> LogRequest(const LoggerState& state, http::RequestContext& c) {
  if (state.skip.contains(c.Path())) {
    co_await c.Next();
    co_return;
  }
  auto started = std::chrono::steady_clock::now();
  RequestInfo info;
  info.StartTime = std::chrono::system_clock::now();
  std::string_view given = c.GetHeader("X-Request-ID");
  info.RequestID = UsableRequestID(given) ? std::string(given) : NewRequestID();
  c.Header("X-Request-ID", info.RequestID);
  info.Operation.reserve(c.Method().size() + 1 + c.Path().size());
  info.Operation.append(c.Method()).append(" ").append(c.Path());
  info.Logger = state.logger.With({lg::String("request_id", info.RequestID)});
  if (state.trace) info.Logger = info.Logger.WithContext(c.Context());
  // The context keeps the logger alive for as long as the request runs.
  lg::Logger requestLogger = info.Logger;
  c.SetContext(c.Context().WithValue<RequestInfoKey>(std::move(info)));

  co_await c.Next();

  if (!requestLogger.Enabled(lg::Level::Info)) co_return;
  auto latency = std::chrono::steady_clock::now() - started;
  auto size = static_cast<std::int64_t>(c.BytesWritten());
  const auto& query = c.Request().raw_query;
  if (query.empty()) {
    requestLogger.Info(
        "Request completed",
        {lg::BoundedString("method", c.Method()), lg::BoundedString("path", c.Path()),
         lg::Int("status", c.Status()), lg::Duration("latency", latency),
         lg::Int("response_size", size), lg::String("remote_addr", c.ClientIP()),
         lg::BoundedString("user_agent", c.GetHeader("User-Agent"))});
  } else {
    requestLogger.Info(
        "Request completed",
        {lg::BoundedString("method", c.Method()), lg::BoundedString("path", c.Path()),
         lg::Int("status", c.Status()), lg::Duration("latency", latency),
         lg::Int("response_size", size), lg::String("remote_addr", c.ClientIP()),
         lg::BoundedString("user_agent", c.GetHeader("User-Agent")),
         lg::BoundedString("query", RedactedQuery(query))});
  }
}

}  // namespace

std::string GetRequestID(const Context& ctx) {
  const auto* info = ctx.Value<RequestInfoKey>();
  return info ? info->RequestID : std::string();
}

std::string GetOperation(const Context& ctx) {
  const auto* info = ctx.Value<RequestInfoKey>();
  return info ? info->Operation : std::string();
}

std::optional<logger::Logger> GetRequestLogger(const Context& ctx) {
  const auto* info = ctx.Value<RequestInfoKey>();
  if (!info) return std::nullopt;
  return info->Logger;
}

std::optional<SystemTime> GetRequestStartTime(const Context& ctx) {
  const auto* info = ctx.Value<RequestInfoKey>();
  if (!info) return std::nullopt;
  return info->StartTime;
}

http::HandlerFunc RequestLogger(RequestLogConfig config) {
  auto settings = std::make_shared<const LoggerState>(
      LoggerState{{config.SkipPaths.begin(), config.SkipPaths.end()},
                  std::move(config.Logger),
                  config.TraceFields});
  return [settings](http::RequestContext& c) { return LogRequest(*settings, c); };
}

}  // namespace quorvex::common::middleware
