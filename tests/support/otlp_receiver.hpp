// An OTLP trace collector on loopback for tests and benchmarks: a real gRPC server of the
// TraceService that keeps every request it receives, and can be told to fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/telemetry/otlp/otlp_trace_service.pb.h"

namespace grpc {
class Server;
}

namespace quorvex::testing {

namespace otlp = opentelemetry::proto::collector::trace::v1;

class OTLPReceiver {
 public:
  // Listens on 127.0.0.1 on a free port.
  OTLPReceiver();
  ~OTLPReceiver();
  OTLPReceiver(const OTLPReceiver&) = delete;
  OTLPReceiver& operator=(const OTLPReceiver&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>", as telemetry.otlp_endpoint is written.
  std::string Endpoint() const;

  // Answers the next Export calls with UNAVAILABLE and `message` (empty: succeed again).
  void FailWith(std::string message);
  // Answers the next `times` Export calls with the gRPC status `code`.
  void FailNext(int times, int code);
  // Export calls so far, failed ones included.
  int Calls() const;
  // Each Export call first waits this long (to hold the exporter's thread).
  void SetDelay(std::chrono::milliseconds delay);

  std::vector<otlp::ExportTraceServiceRequest> Requests() const;
  // Spans received so far.
  std::size_t SpanCount() const;
  // Waits until at least `n` spans arrived; false after `timeout`.
  bool WaitForSpans(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  class Service;
  friend class Service;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<otlp::ExportTraceServiceRequest> requests_;
  std::size_t spans_ = 0;
  std::string fail_;
  int failNext_ = 0;
  int failCode_ = 0;
  int calls_ = 0;
  std::chrono::milliseconds delay_{0};
};

}  // namespace quorvex::testing
