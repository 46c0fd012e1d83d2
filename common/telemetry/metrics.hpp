// The metric sets of the platform's services.
//
// Every service has the base HTTP set (`ServiceMetrics`); a service may add its own metrics under
// the same prefix: "quorvex_" + subsystem + "_", the subsystem being the service name ("proxy").
// A set registers its families when it is built (in the process-wide registry unless another is
// given) and is held by `std::shared_ptr`, as the New functions return it.
//
// Only the HTTP metrics are updated, by the request-counting step of the HTTP chain
// (`HTTPMiddleware`). The service-specific families are registered and exported for dashboards
// that expect them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/http/request_context.hpp"
#include "common/logger/logger.hpp"
#include "common/telemetry/registry.hpp"

namespace quorvex::common::telemetry {

inline constexpr std::string_view MetricsNamespace = "quorvex";

class ServiceMetrics : public std::enable_shared_from_this<ServiceMetrics> {
 public:
  using Clock = std::chrono::steady_clock;

  // Registers the base families; logs "Initializing service metrics". Characters of the service
  // name that cannot appear in a metric name become "_".
  ServiceMetrics(std::string_view serviceName, logger::Logger logger, Registry& registry);
  virtual ~ServiceMetrics() = default;
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  CounterVec& RequestsTotal;      // method, path, status
  HistogramVec& RequestDuration;  // method, path
  Gauge& RequestsActive;
  CounterVec& ErrorsTotal;  // type, method, path
  std::string Namespace;
  std::string Subsystem;
  logger::Logger Logger;

  // The request-counting step of the HTTP chain:
  // - the path label is the matched route pattern (over 100 characters: "/long-path"); requests
  //   that matched no route share the label "unmatched", and methods other than HTTP's own the
  //   method label "_OTHER", so that random paths and methods add no series;
  // - requests for exactly "/health" or "/metrics" are passed on uncounted (a scrape endpoint
  //   elsewhere is counted like any route);
  // - the active gauge goes up for the request and down again even when the chain throws; such a
  //   request is not counted further (the exception travels on to the recovery filter);
  // - each error recorded on the request adds to ErrorsTotal with type "1" (every error recorded
  //   through `RequestContext::AddError` is of that one, private, kind);
  // - a request over one second is logged at debug level as "Slow request detected".
  // The step keeps the set alive.
  http::HandlerFunc HTTPMiddleware() const;

  // One error of `errorType` under method "internal" and path `operation`.
  void RecordError(std::string_view errorType, std::string_view operation) const;

  Registry& GetRegistry() const { return registry_; }

  // Where the step reads the time; tests replace it before building the step.
  std::function<Clock::time_point()> Now = [] { return Clock::now(); };

 private:
  boost::asio::awaitable<void> countRequest(http::RequestContext& c) const;

  Registry& registry_;
};

// The proxy's set: the base set plus the MCP, tool, session, cache and protocol families.
class ProxyMetrics : public ServiceMetrics {
 public:
  ProxyMetrics(logger::Logger logger, Registry& registry);

  CounterVec& MCPRequests;           // method, status
  HistogramVec& MCPRequestDuration;  // method
  CounterVec& ToolExecutions;        // tool, status
  HistogramVec& ToolDuration;        // tool
  Gauge& SessionsActive;
  CounterVec& SessionsCreated;   // source
  CounterVec& CacheOperations;   // operation, result
  GaugeVec& CacheSize;           // type
  CounterVec& ProtocolVersions;  // version
};

// The registry service's set (a sibling service; the proxy never builds it).
class RegistryMetrics : public ServiceMetrics {
 public:
  RegistryMetrics(logger::Logger logger, Registry& registry);

  Gauge& ServersTotal;
  Gauge& ServersActive;
  CounterVec& ServerOperations;  // action, status
  Histogram& ApprovalDuration;
  HistogramVec& DatabaseQueryDuration;  // operation
  CounterVec& EventsPublished;          // stream
};

// The execution service's set (a sibling service; the proxy never builds it).
class ExecutionMetrics : public ServiceMetrics {
 public:
  ExecutionMetrics(logger::Logger logger, Registry& registry);

  Gauge& ServersRunning;
  CounterVec& InstanceOperations;           // operation, status
  HistogramVec& InstanceOperationDuration;  // operation
  Histogram& InstanceStartupDuration;
  CounterVec& HealthChecks;           // status
  HistogramVec& HealthCheckDuration;  // instance
  GaugeVec& ResourceUsage;            // resource, instance
};

std::shared_ptr<ServiceMetrics> NewServiceMetrics(std::string_view serviceName,
                                                  logger::Logger logger,
                                                  Registry& registry = DefaultRegistry());
std::shared_ptr<ProxyMetrics> NewProxyMetrics(logger::Logger logger,
                                              Registry& registry = DefaultRegistry());
std::shared_ptr<RegistryMetrics> NewRegistryMetrics(logger::Logger logger,
                                                    Registry& registry = DefaultRegistry());
std::shared_ptr<ExecutionMetrics> NewExecutionMetrics(logger::Logger logger,
                                                      Registry& registry = DefaultRegistry());

// The set of a service by its name: "proxy", "registry" and "execution" have their own; any
// other name gets the base set with that name as subsystem.
std::shared_ptr<ServiceMetrics> NewMetricsForService(std::string_view serviceName,
                                                     logger::Logger logger,
                                                     Registry& registry = DefaultRegistry());

}  // namespace quorvex::common::telemetry
