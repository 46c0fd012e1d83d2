/*
 * Accepts OTLP trace exports over gRPC on loopback and keeps them for tests to inspect. gRPC
 * threads enter through `Service::Export`, which applies the delay and failures a test has set,
 * then stores the request and wakes `WaitForSpans`. Settings, counters and stored requests are
 * shared with the test's threads under `mu_`.
 */
#include "support/otlp_receiver.hpp"

#include <grpcpp/grpcpp.h>

#include <stdexcept>
#include <thread>

#include "common/telemetry/otlp/otlp_trace_service.grpc.pb.h"

namespace quorvex::testing {

class OTLPReceiver::Service : public otlp::TraceService::Service {
 public:
  explicit Service(OTLPReceiver& owner) : owner_(owner) {}

  grpc::Status Export(grpc::ServerContext*, const otlp::ExportTraceServiceRequest* req,
                      otlp::ExportTraceServiceResponse*) override {
    std::chrono::milliseconds delay;
    {
      // The delay is copied under the lock and slept without it, so tests can still query or
      // reconfigure the receiver while an export is held up.
      std::lock_guard lk(owner_.mu_);
      delay = owner_.delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lk(owner_.mu_);
    ++owner_.calls_;
    // Counted failures come before the lasting one set by `FailWith`. After FailNext(2, 14) two
    // calls fail with code 14, and the third goes on to the check below.
    if (owner_.failNext_ > 0) {
      --owner_.failNext_;
      return grpc::Status(static_cast<grpc::StatusCode>(owner_.failCode_), "told to fail");
    }
    if (!owner_.fail_.empty()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, owner_.fail_);
    // Only accepted exports are stored and add to the span count, while `calls_` also includes the
    // refused ones.
    owner_.requests_.push_back(*req);
    for (const auto& rs : req->resource_spans()) {
      for (const auto& ss : rs.scope_spans()) owner_.spans_ += ss.spans_size();
    }
    owner_.arrived_.notify_all();
    return grpc::Status::OK;
  }

 private:
  OTLPReceiver& owner_;
};

OTLPReceiver::OTLPReceiver() : service_(std::make_unique<Service>(*this)) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(service_.get());
  // The port the system chose is written to `port_` by this call, so `Endpoint` is valid only
  // afterwards.
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("OTLP receiver: cannot listen");
}

OTLPReceiver::~OTLPReceiver() {
  // Calls still running after one second are cancelled. Waiting for the server to finish keeps
  // `Export` from using the members while they are destroyed.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
}

std::string OTLPReceiver::Endpoint() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void OTLPReceiver::FailWith(std::string message) {
  std::lock_guard lk(mu_);
  // An empty message switches the lasting failure off again.
  fail_ = std::move(message);
}

void OTLPReceiver::FailNext(int times, int code) {
  std::lock_guard lk(mu_);
  failNext_ = times;
  failCode_ = code;
}

int OTLPReceiver::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

void OTLPReceiver::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  delay_ = delay;
}

std::vector<otlp::ExportTraceServiceRequest> OTLPReceiver::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::size_t OTLPReceiver::SpanCount() const {
  std::lock_guard lk(mu_);
  return spans_;
}

bool OTLPReceiver::WaitForSpans(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The count covers all spans since construction, so spans that came before this call count and
  // may satisfy it at once. The result is false if fewer than `n` are there at the timeout.
  return arrived_.wait_for(lk, timeout, [&] { return spans_ >= n; });
}

}  // namespace quorvex::testing
