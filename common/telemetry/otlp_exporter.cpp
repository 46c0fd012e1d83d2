#include "common/telemetry/otlp_exporter.hpp"

#include <grpcpp/grpcpp.h>

#include <map>
#include <mutex>

#include "common/telemetry/otlp/otlp_trace_service.grpc.pb.h"

namespace quorvex::common::telemetry {
namespace {

namespace otlp_common = opentelemetry::proto::common::v1;
namespace otlp_trace = opentelemetry::proto::trace::v1;
namespace otlp_collector = opentelemetry::proto::collector::trace::v1;

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::OK:
      return "OK";
    case grpc::CANCELLED:
      return "Canceled";
    case grpc::UNKNOWN:
      return "Unknown";
    case grpc::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::NOT_FOUND:
      return "NotFound";
    case grpc::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::ABORTED:
      return "Aborted";
    case grpc::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::INTERNAL:
      return "Internal";
    case grpc::UNAVAILABLE:
      return "Unavailable";
    case grpc::DATA_LOSS:
      return "DataLoss";
    case grpc::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

void SetValue(otlp_common::AnyValue& out, const AttributeValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out.set_string_value(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.set_bool_value(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out.set_int_value(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out.set_double_value(x);
        } else {
          auto* arr = out.mutable_array_value();
          for (const auto& s : x) arr->add_values()->set_string_value(s);
        }
      },
      v);
}

void AddAttributes(google::protobuf::RepeatedPtrField<otlp_common::KeyValue>& out,
                   const Attributes& attrs) {
  for (const auto& a : attrs) {
    auto* kv = out.Add();
    kv->set_key(a.Key);
    SetValue(*kv->mutable_value(), a.Value);
  }
}

std::uint64_t UnixNanos(SystemTime t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

void ToProto(const SpanData& s, otlp_trace::Span& out) {
  out.set_trace_id(s.Context.trace_id.data(), s.Context.trace_id.size());
  out.set_span_id(s.Context.span_id.data(), s.Context.span_id.size());
  out.set_trace_state(s.Context.trace_state);
  if (std::any_of(s.ParentSpanID.begin(), s.ParentSpanID.end(), [](auto b) { return b != 0; })) {
    out.set_parent_span_id(s.ParentSpanID.data(), s.ParentSpanID.size());
  }
  out.set_flags(s.Context.trace_flags);
  out.set_name(s.Name);
  out.set_kind(static_cast<otlp_trace::Span::SpanKind>(static_cast<int>(s.Kind)));
  out.set_start_time_unix_nano(UnixNanos(s.Start));
  out.set_end_time_unix_nano(UnixNanos(s.End));
  AddAttributes(*out.mutable_attributes(), s.Attrs);
  out.set_dropped_attributes_count(s.DroppedAttributes);
  for (const auto& e : s.Events) {
    auto* ev = out.add_events();
    ev->set_time_unix_nano(UnixNanos(e.Time));
    ev->set_name(e.Name);
    AddAttributes(*ev->mutable_attributes(), e.Attrs);
  }
  out.set_dropped_events_count(s.DroppedEvents);
  if (s.Status != StatusCode::Unset) {
    auto* st = out.mutable_status();
    st->set_code(static_cast<otlp_trace::Status::StatusCode>(static_cast<int>(s.Status)));
    st->set_message(s.StatusMessage);
  }
}

class OTLPExporter : public SpanExporter {
 public:
  OTLPExporter(std::shared_ptr<grpc::Channel> channel, Nanos timeout)
      : stub_(otlp_collector::TraceService::NewStub(channel)), timeout_(timeout) {}

  Error Export(const Context& ctx, const std::vector<SpanData>& spans) override {
    std::unique_lock lk(mu_);
    if (!stub_) return NewError("traces export: exporter is shut down");
    if (spans.empty()) return Error();
    otlp_collector::ExportTraceServiceRequest req;
    // Spans of one resource and scope go into one group, in the order they came.
    std::map<const Resource*, otlp_trace::ResourceSpans*> byResource;
    std::map<std::pair<const Resource*, const InstrumentationScope*>, otlp_trace::ScopeSpans*>
        byScope;
    for (const auto& s : spans) {
      auto*& rs = byResource[s.Res.get()];
      if (!rs) {
        rs = req.add_resource_spans();
        if (s.Res) AddAttributes(*rs->mutable_resource()->mutable_attributes(), s.Res->Attrs);
      }
      auto*& ss = byScope[{s.Res.get(), s.Scope.get()}];
      if (!ss) {
        ss = rs->add_scope_spans();
        if (s.Scope) {
          ss->mutable_scope()->set_name(s.Scope->Name);
          ss->mutable_scope()->set_version(s.Scope->Version);
        }
      }
      ToProto(s, *ss->add_spans());
    }
    grpc::ClientContext call;
    auto deadline = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout_);
    if (auto remaining = ctx.Remaining()) {
      auto bound = std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(*remaining);
      deadline = std::min(deadline, bound);
    }
    call.set_deadline(deadline);
    otlp_collector::ExportTraceServiceResponse resp;
    auto status = stub_->Export(&call, req, &resp);
    if (!status.ok()) {
      return Errorf("traces export: rpc error: code = {} desc = {}", CodeName(status.error_code()),
                    status.error_message());
    }
    if (resp.has_partial_success() && resp.partial_success().rejected_spans() > 0) {
      return Errorf("traces export: {} spans rejected: {}", resp.partial_success().rejected_spans(),
                    resp.partial_success().error_message());
    }
    return Error();
  }

  Error Shutdown(const Context&) override {
    std::lock_guard lk(mu_);
    stub_.reset();
    return Error();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<otlp_collector::TraceService::Stub> stub_;
  Nanos timeout_;
};

}  // namespace

Result<std::string> OTLPTarget(std::string_view endpoint) {
  std::string_view rest = endpoint;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty() || rest.front() == ':') {
    return Errorf("invalid OTLP endpoint \"{}\": no host", endpoint);
  }
  std::string target(rest);
  // A port is present after the last ":" that is not inside an IPv6 literal.
  auto colon = target.rfind(':');
  auto bracket = target.rfind(']');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
    target += ":4317";
  }
  return target;
}

Result<std::shared_ptr<SpanExporter>> NewOTLPTraceExporter(OTLPExporterOptions options) {
  auto target = OTLPTarget(options.Endpoint);
  if (!target) return Errorf("failed to create OTLP trace exporter: {}", target.error());
  auto creds = options.Secure ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                              : grpc::InsecureChannelCredentials();
  auto channel = grpc::CreateChannel(*target, creds);
  if (!channel) return Errorf("failed to create OTLP trace exporter for \"{}\"", *target);
  return std::shared_ptr<SpanExporter>(std::make_shared<OTLPExporter>(channel, options.Timeout));
}

}  // namespace quorvex::common::telemetry
