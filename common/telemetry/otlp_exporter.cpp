/*
 * Turns finished spans into OTLP messages and sends them to a collector over gRPC. The factory at
 * the end checks the endpoint, chooses TLS or plain text and gives the channel to an exporter.
 * Each export splits its batch into size-limited requests and sends them one after another,
 * repeating transient failures. Shutdown may come from another thread: one mutex guards the stub
 * and the pointer to the running call, and a null stub is the stop signal that the export, each
 * attempt and the retry pause check.
 */
#include "common/telemetry/otlp_exporter.hpp"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>

#include "common/telemetry/otlp/otlp_trace_service.grpc.pb.h"
#include "common/utils/backoff.hpp"
#include "common/utils/host_port.hpp"

namespace quorvex::common::telemetry {
namespace {

namespace otlp_common = opentelemetry::proto::common::v1;
namespace otlp_trace = opentelemetry::proto::trace::v1;
namespace otlp_collector = opentelemetry::proto::collector::trace::v1;

// Uses the spelling of grpc-go, so CANCELLED reads "Canceled". A code outside the list reads
// "Unknown", just like UNKNOWN itself.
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
          // The remaining alternative is a list of strings. Taking the mutable array selects this
          // kind of value even when the list is empty, so an empty list is sent as an empty array
          // and not as a missing value.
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

// Expects a time at or after the epoch, since an earlier one would wrap to a huge unsigned number.
// 1.5 s after the epoch gives 1500000000.
std::uint64_t UnixNanos(SystemTime t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

void ToProto(const SpanData& s, otlp_trace::Span& out) {
  out.set_trace_id(s.Context.trace_id.data(), s.Context.trace_id.size());
  out.set_span_id(s.Context.span_id.data(), s.Context.span_id.size());
  out.set_trace_state(s.Context.trace_state);
  // A root span has an all-zero parent; leaving the field out is how OTLP marks a root.
  if (std::any_of(s.ParentSpanID.begin(), s.ParentSpanID.end(), [](auto b) { return b != 0; })) {
    out.set_parent_span_id(s.ParentSpanID.data(), s.ParentSpanID.size());
  }
  out.set_flags(s.Context.trace_flags);
  out.set_name(s.Name);
  // The number passes through unchanged, so the enum must keep the values of its OTLP counterpart.
  // The same holds for the status code below.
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

// Accepts codes that may pass on another try, such as UNAVAILABLE; INVALID_ARGUMENT would fail
// again with the same request. After DEADLINE_EXCEEDED the collector may already have taken the
// spans, so a retry can deliver them twice.
bool Retryable(grpc::StatusCode code) {
  switch (code) {
    case grpc::CANCELLED:
    case grpc::DEADLINE_EXCEEDED:
    case grpc::ABORTED:
    case grpc::OUT_OF_RANGE:
    case grpc::UNAVAILABLE:
    case grpc::DATA_LOSS:
      return true;
    default:
      return false;
  }
}

// Export requests of a batch, each at most `kMaxRequestBytes` (a single larger span goes alone).
class Requests {
 public:
  void Add(const SpanData& s) {
    otlp_trace::Span span;
    ToProto(s, span);
    // Field tags and lengths of the nesting levels besides.
    const std::size_t size = span.ByteSizeLong() + 16;
    // With 900 bytes counted against a limit of 1000, a span of size 150 opens a new request and
    // one of 100 still fits.
    if (!done_.empty() && bytes_ > 0 && bytes_ + size > kMaxRequestBytes) Next();
    if (done_.empty()) Next();
    auto& req = done_.back();
    // A reference to the map's slot, so the assignment below also records the group for later
    // spans. Groups are keyed by address: equal resources held in two objects form two groups, and
    // spans without a resource share the null key.
    auto*& rs = byResource_[s.Res.get()];
    if (!rs) {
      rs = req.add_resource_spans();
      if (s.Res) AddAttributes(*rs->mutable_resource()->mutable_attributes(), s.Res->Attrs);
      // Measured while the group holds no scopes or spans yet, so their bytes are not counted
      // twice. The scope group below follows the same order.
      bytes_ += rs->ByteSizeLong() + 16;
    }
    // The resource is part of the key because one scope can occur under several resources and
    // needs a group in each.
    auto*& ss = byScope_[{s.Res.get(), s.Scope.get()}];
    if (!ss) {
      ss = rs->add_scope_spans();
      if (s.Scope) {
        ss->mutable_scope()->set_name(s.Scope->Name);
        ss->mutable_scope()->set_version(s.Scope->Version);
      }
      bytes_ += ss->ByteSizeLong() + 16;
    }
    *ss->add_spans() = std::move(span);
    bytes_ += size;
  }
  std::vector<otlp_collector::ExportTraceServiceRequest>& All() { return done_; }

 private:
  // Spans of one resource and scope go into one group of a request, in the order they came.
  void Next() {
    // The maps must be emptied together with this step: their pointers lead into the previous
    // request, and growing the vector may move it.
    done_.emplace_back();
    byResource_.clear();
    byScope_.clear();
    bytes_ = 0;
  }

  std::vector<otlp_collector::ExportTraceServiceRequest> done_;
  std::map<const Resource*, otlp_trace::ResourceSpans*> byResource_;
  std::map<std::pair<const Resource*, const InstrumentationScope*>, otlp_trace::ScopeSpans*>
      byScope_;
  // Estimated size of the last request in `done_` only.
  std::size_t bytes_ = 0;
};

class OTLPExporter : public SpanExporter {
  using Stub = otlp_collector::TraceService::Stub;

 public:
  OTLPExporter(std::shared_ptr<grpc::Channel> channel, OTLPExporterOptions options)
      : stub_(otlp_collector::TraceService::NewStub(channel)), opts_(std::move(options)) {}

  // Sends every request even when one fails and returns the first error: if the second of three
  // fails, the third is still tried. Calls must not overlap, as `active_` has room for one call.
  Error Export(const Context& ctx, const std::vector<SpanData>& spans) override {
    std::shared_ptr<Stub> stub;
    {
      std::lock_guard lk(mu_);
      // The copy keeps the stub alive through the export even if Shutdown resets the member
      // meanwhile.
      stub = stub_;
    }
    if (!stub) return ErrShutDown();
    if (spans.empty()) return Error();
    Requests requests;
    for (const auto& s : spans) requests.Add(s);
    Error first;
    for (auto& req : requests.All()) {
      auto err = Send(*stub, ctx, req);
      if (err && !first) first = err;
    }
    return first;
  }

  // Also cuts short a call under way and the pause before another attempt, so that the flush at
  // shutdown ends at its deadline even with a collector that does not answer.
  Error Shutdown(const Context&) override {
    std::lock_guard lk(mu_);
    stub_.reset();
    // The pointer is valid here because Send clears it under the same mutex before the call object
    // is destroyed.
    if (active_) active_->TryCancel();
    stopped_.notify_all();
    return Error();
  }

 private:
  using SystemClock = std::chrono::system_clock;

  static Error ErrShutDown() { return NewError("traces export: exporter is shut down"); }

  // The earlier of the configured timeout and the caller's remaining time: with a timeout of 10 s
  // and 3 s left it is 3 s from now. Send asks anew for each attempt, so time spent on earlier
  // ones does not shorten the timeout, only the caller's share.
  SystemClock::time_point Deadline(const Context& ctx) const {
    auto deadline =
        SystemClock::now() + std::chrono::duration_cast<SystemClock::duration>(opts_.Timeout);
    if (auto remaining = ctx.Remaining()) {
      deadline =
          std::min(deadline, SystemClock::now() +
                                 std::chrono::duration_cast<SystemClock::duration>(*remaining));
    }
    return deadline;
  }

  // One request, tried again after transient failures while the caller's deadline allows.
  Error Send(Stub& stub, const Context& ctx, const otlp_collector::ExportTraceServiceRequest& req) {
    for (int attempt = 1;; ++attempt) {
      // A ClientContext serves one RPC only, hence a new one per attempt.
      grpc::ClientContext call;
      call.set_deadline(Deadline(ctx));
      {
        std::lock_guard lk(mu_);
        // Checking the stub and publishing the call under one lock leaves no gap: Shutdown either
        // finds the call and cancels it, or has already dropped the stub and the call never
        // starts.
        if (!stub_) return ErrShutDown();
        active_ = &call;
      }
      otlp_collector::ExportTraceServiceResponse resp;
      auto status = stub.Export(&call, req, &resp);
      {
        std::lock_guard lk(mu_);
        active_ = nullptr;
      }
      if (status.ok()) {
        // The collector can answer OK and still refuse some spans. That is reported but not
        // retried, as the accepted ones would be sent again.
        if (resp.has_partial_success() && resp.partial_success().rejected_spans() > 0) {
          return Errorf("traces export: {} spans rejected: {}",
                        resp.partial_success().rejected_spans(),
                        resp.partial_success().error_message());
        }
        return Error();
      }
      auto err = Errorf("traces export: rpc error: code = {} desc = {}",
                        CodeName(status.error_code()), status.error_message());
      // The count includes the first attempt, so a MaxAttempts of 3 allows at most two pauses.
      if (!Retryable(status.error_code()) || attempt >= opts_.MaxAttempts) return err;
      // A random part of the pause, so that exporters of many processes do not retry in step.
      const auto pause = Jitter(
          ExponentialBackoff(opts_.InitialBackoff, 2, attempt - 1, opts_.MaxBackoff), 0.5, 0);
      const auto wake =
          SystemClock::now() + std::chrono::duration_cast<SystemClock::duration>(pause);
      // Gives up at once when the caller's time ends before the pause does: with 2 s left and a
      // pause of 3 s, the RPC error returns now and not after a useless wait.
      if (auto remaining = ctx.Remaining();
          remaining &&
          SystemClock::now() + std::chrono::duration_cast<SystemClock::duration>(*remaining) <=
              wake) {
        return err;
      }
      std::unique_lock lk(mu_);
      // True means the stub is gone, even if that happened before the wait began; false means the
      // pause has run out and the loop goes on. The predicate also absorbs spurious wakeups.
      if (stopped_.wait_until(lk, wake, [&] { return !stub_; })) return err;
    }
  }

  std::mutex mu_;
  std::condition_variable stopped_;
  std::shared_ptr<Stub> stub_;
  grpc::ClientContext* active_ = nullptr;  // the call under way, to cut short at shutdown
  OTLPExporterOptions opts_;
};

}  // namespace

namespace {

// The scheme of a URL or target URI ("https", "dns"), lower case; empty when there is none.
std::string SchemeOf(std::string_view endpoint) {
  // A plain "localhost:4317" yields "localhost", so callers must compare the result with schemes
  // they know and not just test for non-empty.
  auto colon = endpoint.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (char c : endpoint.substr(0, colon)) {
    if (!std::isalpha(static_cast<unsigned char>(c)) && c != '-' && c != '+' && c != '.') return {};
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

}  // namespace

bool OTLPEndpointUsesTLS(std::string_view endpoint) {
  // The "://" is required too, so that "https:4317", a host with a port, does not switch TLS on.
  return SchemeOf(endpoint) == "https" && endpoint.find("://") != std::string_view::npos;
}

Result<std::string> OTLPTarget(std::string_view endpoint) {
  // Target URIs gRPC resolves itself.
  static constexpr std::string_view kTargetSchemes[] = {"dns", "unix", "unix-abstract", "ipv4",
                                                        "ipv6"};
  const auto scheme = SchemeOf(endpoint);
  if (std::find(std::begin(kTargetSchemes), std::end(kTargetSchemes), scheme) !=
      std::end(kTargetSchemes)) {
    auto rest = endpoint.substr(scheme.size() + 1);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) return Errorf("invalid OTLP endpoint \"{}\": no address", endpoint);
    return std::string(endpoint);
  }
  std::string_view rest = endpoint;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  auto split = utils::SplitHostPortOr(rest, "4317");
  if (!split) return Errorf("invalid OTLP endpoint \"{}\": no host", endpoint);
  return utils::JoinHostPort(split->host, split->port);
}

Result<std::shared_ptr<SpanExporter>> NewOTLPTraceExporter(OTLPExporterOptions options) {
  auto target = OTLPTarget(options.Endpoint);
  if (!target) return Errorf("failed to create OTLP trace exporter: {}", target.error());
  // Either source is enough: Secure turns TLS on for an endpoint without a scheme, but leaving it
  // unset does not turn off "https".
  const bool tls = options.Secure || OTLPEndpointUsesTLS(options.Endpoint);
  auto creds = tls ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                   : grpc::InsecureChannelCredentials();
  // The channel connects lazily, so an unreachable collector shows up in the first export and not
  // here.
  auto channel = grpc::CreateChannel(*target, creds);
  if (!channel) return Errorf("failed to create OTLP trace exporter for \"{}\"", *target);
  if (options.MaxAttempts < 1) options.MaxAttempts = 1;
  return std::shared_ptr<SpanExporter>(std::make_shared<OTLPExporter>(channel, std::move(options)));
}

}  // namespace quorvex::common::telemetry
