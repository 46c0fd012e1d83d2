#include "common/telemetry/metrics_endpoint.hpp"

namespace quorvex::common::telemetry {

http::HandlerFunc MetricsHandler(Registry& registry) {
  return [&registry](http::RequestContext& c) -> boost::asio::awaitable<void> {
    std::string text;
    registry.WriteText(text);
    c.Data(200, TextContentType, text);
    co_return;
  };
}

void SetupMetricsEndpoint(http::RouterGroup& router, std::string_view path,
                          const logger::Logger& log, Registry& registry) {
  if (path.empty()) path = "/metrics";
  log.Info("Setting up metrics endpoint", {logger::String("path", path)});
  router.GET(path, MetricsHandler(registry));
}

}  // namespace quorvex::common::telemetry
