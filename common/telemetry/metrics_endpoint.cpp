/*
 * Serves a registry as text on a router, rendering it anew for each scrape; the handler holds only
 * a reference, so the registry must outlive the routes.
 */
#include "common/telemetry/metrics_endpoint.hpp"

namespace quorvex::common::telemetry {
namespace {

boost::asio::awaitable<void> ServeMetrics(Registry& registry, http::RequestContext& c) {
  std::string text;
  // The whole text is built before the reply is set.
  registry.WriteText(text);
  c.Data(200, TextContentType, text);
  co_return;
}

}  // namespace

http::HandlerFunc MetricsHandler(Registry& registry) {
  return [&registry](http::RequestContext& c) { return ServeMetrics(registry, c); };
}

void SetupMetricsEndpoint(http::RouterGroup& router, std::string_view path,
                          const logger::Logger& log, Registry& registry) {
  if (path.empty()) path = "/metrics";
  log.Info("Setting up metrics endpoint", {logger::String("path", path)});
  router.GET(path, MetricsHandler(registry));
}

}  // namespace quorvex::common::telemetry
