/*
 * Registers the metric families of a service under one prefix and keeps references to them. The
 * service name is reduced to characters a metric name may hold, the Families helper puts namespace
 * and subsystem before each name, and the constructors bind their members to what the registry
 * returns. The base constructor runs first, so a derived set reuses the subsystem it stored.
 * Because the members are references, the registry must outlive the sets. Factories at the end
 * build the sets under shared ownership.
 */
#include "common/telemetry/metrics.hpp"

namespace quorvex::common::telemetry {
namespace {

// Works byte by byte and keeps the length: "my-api.v2" becomes "my_api_v2", and a two-byte UTF-8
// letter becomes two underscores. Different names can share a subsystem, as "a-b" and "a.b" do. An
// empty name stays empty.
std::string SubsystemOf(std::string_view serviceName) {
  std::string s(serviceName);
  for (auto& c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':';
    if (!ok) c = '_';
  }
  return s;
}

// Registers families under one namespace and subsystem.
struct Families {
  // A Families object lives only for one registration expression; the families it creates stay
  // with the registry.
  Registry& r;
  std::string sub;

  // The braces are positional: namespace, subsystem, name, help. The order of `labels` is the
  // order in which WithLabelValues later expects the values.
  CounterVec& Counter(std::string name, std::string help, std::vector<std::string> labels) {
    return r.NewCounterVec({std::string(MetricsNamespace), sub, std::move(name), std::move(help)},
                           std::move(labels));
  }
  GaugeVec& Gauges(std::string name, std::string help, std::vector<std::string> labels) {
    return r.NewGaugeVec({std::string(MetricsNamespace), sub, std::move(name), std::move(help)},
                         std::move(labels));
  }
  // The return type is qualified because the method of the same name hides the type inside this
  // struct; Histogram below needs the same.
  telemetry::Gauge& Gauge(std::string name, std::string help) {
    return r.NewGauge({std::string(MetricsNamespace), sub, std::move(name), std::move(help)});
  }
  HistogramVec& Histograms(std::string name, std::string help, std::vector<double> buckets,
                           std::vector<std::string> labels) {
    return r.NewHistogramVec(
        {std::string(MetricsNamespace), sub, std::move(name), std::move(help), std::move(buckets)},
        std::move(labels));
  }
  telemetry::Histogram& Histogram(std::string name, std::string help, std::vector<double> buckets) {
    return r.NewHistogram(
        {std::string(MetricsNamespace), sub, std::move(name), std::move(help), std::move(buckets)});
  }
};

}  // namespace

// Members are initialized in declaration order and the families come before Subsystem, which is
// still unbuilt at that point, so each initializer derives the name from the argument again.
// Buckets are upper bounds in seconds: a request of 0.03 s first fits under 0.05.
ServiceMetrics::ServiceMetrics(std::string_view serviceName, logger::Logger log, Registry& registry)
    : RequestsTotal(Families{registry, SubsystemOf(serviceName)}.Counter(
          "http_requests_total", "Total number of HTTP requests received",
          {"method", "path", "status"})),
      RequestDuration(Families{registry, SubsystemOf(serviceName)}.Histograms(
          "http_request_duration_seconds", "HTTP request duration in seconds",
          {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}, {"method", "path"})),
      RequestsActive(Families{registry, SubsystemOf(serviceName)}.Gauge(
          "http_requests_active", "Number of active HTTP requests")),
      ErrorsTotal(Families{registry, SubsystemOf(serviceName)}.Counter(
          "errors_total", "Total number of errors by type", {"type", "method", "path"})),
      Namespace(MetricsNamespace),
      Subsystem(SubsystemOf(serviceName)),
      Logger(std::move(log)),
      registry_(registry) {
  Logger.Info("Initializing service metrics",
              {logger::String("namespace", Namespace), logger::String("subsystem", Subsystem)});
}

// Values follow the label order type, method, path: RecordError("timeout", "sync") counts under
// "timeout", "internal", "sync". It can be const because the counter is held by reference. New
// argument pairs add series, so pass values from a small fixed set, not free text.
void ServiceMetrics::RecordError(std::string_view errorType, std::string_view operation) const {
  ErrorsTotal.WithLabelValues({errorType, "internal", operation}).Inc();
}

// The base set is complete before these members are built, so Subsystem can be read here. The
// bucket ranges differ: a 12 s tool execution still fits under the 30 s bound, while a 12 s MCP
// request lies beyond its last bound of 5 s.
ProxyMetrics::ProxyMetrics(logger::Logger logger, Registry& registry)
    : ServiceMetrics("proxy", std::move(logger), registry),
      MCPRequests(Families{registry, Subsystem}.Counter(
          "mcp_requests_total", "Total MCP requests by method and status", {"method", "status"})),
      MCPRequestDuration(Families{registry, Subsystem}.Histograms(
          "mcp_request_duration_seconds", "MCP request duration in seconds",
          {0.01, 0.05, 0.1, 0.5, 1, 2, 5}, {"method"})),
      ToolExecutions(Families{registry, Subsystem}.Counter(
          "tool_executions_total", "Total tool executions by tool and status", {"tool", "status"})),
      ToolDuration(Families{registry, Subsystem}.Histograms("tool_execution_duration_seconds",
                                                            "Tool execution duration in seconds",
                                                            {0.1, 0.5, 1, 2, 5, 10, 30}, {"tool"})),
      SessionsActive(
          Families{registry, Subsystem}.Gauge("sessions_active", "Number of active user sessions")),
      SessionsCreated(Families{registry, Subsystem}.Counter("sessions_created_total",
                                                            "Total sessions created", {"source"})),
      CacheOperations(Families{registry, Subsystem}.Counter("cache_operations_total",
                                                            "Cache operations by type and result",
                                                            {"operation", "result"})),
      CacheSize(Families{registry, Subsystem}.Gauges("cache_items",
                                                     "Number of items in cache by type", {"type"})),
      ProtocolVersions(Families{registry, Subsystem}.Counter(
          "protocol_versions_total", "MCP protocol versions used", {"version"})) {}

// ServersTotal is a gauge although its exported name ends in "_total", so it can fall as well as
// rise. ApprovalDuration has no labels and is a single histogram; query durations are split by
// operation.
RegistryMetrics::RegistryMetrics(logger::Logger logger, Registry& registry)
    : ServiceMetrics("registry", std::move(logger), registry),
      ServersTotal(Families{registry, Subsystem}.Gauge("mcp_servers_total",
                                                       "Total number of registered MCP servers")),
      ServersActive(Families{registry, Subsystem}.Gauge("mcp_servers_active",
                                                        "Number of active MCP servers")),
      ServerOperations(Families{registry, Subsystem}.Counter(
          "server_operations_total", "Server operations by action and status",
          {"action", "status"})),
      ApprovalDuration(Families{registry, Subsystem}.Histogram(
          "approval_duration_seconds", "Server approval duration in seconds", {0.1, 0.5, 1, 2, 5})),
      DatabaseQueryDuration(Families{registry, Subsystem}.Histograms(
          "database_query_duration_seconds", "Database query duration in seconds",
          {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1}, {"operation"})),
      EventsPublished(Families{registry, Subsystem}.Counter(
          "events_published_total", "Events published by stream", {"stream"})) {}

// Health check durations and resource usage carry an instance label, so their series grow with the
// number of distinct instances: ten instances give ten health check histograms of six bounds each.
ExecutionMetrics::ExecutionMetrics(logger::Logger logger, Registry& registry)
    : ServiceMetrics("execution", std::move(logger), registry),
      ServersRunning(Families{registry, Subsystem}.Gauge("mcp_servers_running",
                                                         "Number of running MCP servers")),
      InstanceOperations(Families{registry, Subsystem}.Counter(
          "instance_operations_total", "Instance operations by operation and status",
          {"operation", "status"})),
      InstanceOperationDuration(Families{registry, Subsystem}.Histograms(
          "instance_operation_duration_seconds", "Instance operation duration in seconds",
          {0.5, 1, 2, 5, 10, 30, 60}, {"operation"})),
      InstanceStartupDuration(Families{registry, Subsystem}.Histogram(
          "instance_startup_duration_seconds", "Instance start-up duration in seconds",
          {1, 2, 5, 10, 20, 30, 60})),
      HealthChecks(Families{registry, Subsystem}.Counter("health_checks_total",
                                                         "Health checks by status", {"status"})),
      HealthCheckDuration(Families{registry, Subsystem}.Histograms(
          "health_check_duration_seconds", "Health check duration in seconds",
          {0.01, 0.05, 0.1, 0.5, 1, 2}, {"instance"})),
      ResourceUsage(Families{registry, Subsystem}.Gauges(
          "resource_usage", "Resource usage by resource and instance", {"resource", "instance"})) {}

// Shared ownership from the start is what lets shared_from_this work on the set; without it the
// call throws std::bad_weak_ptr.
std::shared_ptr<ServiceMetrics> NewServiceMetrics(std::string_view serviceName,
                                                  logger::Logger logger, Registry& registry) {
  return std::make_shared<ServiceMetrics>(serviceName, std::move(logger), registry);
}

std::shared_ptr<ProxyMetrics> NewProxyMetrics(logger::Logger logger, Registry& registry) {
  return std::make_shared<ProxyMetrics>(std::move(logger), registry);
}

std::shared_ptr<RegistryMetrics> NewRegistryMetrics(logger::Logger logger, Registry& registry) {
  return std::make_shared<RegistryMetrics>(std::move(logger), registry);
}

std::shared_ptr<ExecutionMetrics> NewExecutionMetrics(logger::Logger logger, Registry& registry) {
  return std::make_shared<ExecutionMetrics>(std::move(logger), registry);
}

std::shared_ptr<ServiceMetrics> NewMetricsForService(std::string_view serviceName,
                                                     logger::Logger logger, Registry& registry) {
  // The match is exact and case-sensitive: "Proxy" falls through to the base set with subsystem
  // "Proxy". Only one branch runs, so the logger is moved once.
  if (serviceName == "proxy") return NewProxyMetrics(std::move(logger), registry);
  if (serviceName == "registry") return NewRegistryMetrics(std::move(logger), registry);
  if (serviceName == "execution") return NewExecutionMetrics(std::move(logger), registry);
  return NewServiceMetrics(serviceName, std::move(logger), registry);
}

}  // namespace quorvex::common::telemetry
