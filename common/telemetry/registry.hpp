// A small Prometheus registry: counters, gauges and histograms, with or without labels, and the
// text exposition format (version 0.0.4). No maintained C++ client library is packaged for this
// platform, so the registry is our own.
//
// Updates are lock-free: each series holds atomics, so `Inc`, `Set` and `Observe` never take a
// lock. Finding the series of a label set (`WithLabelValues`) takes its family's reader lock and
// builds the look-up key in a buffer reused by the calling thread, so a known series costs no
// allocation; only the first use of a label set takes the writer lock and allocates. Series are
// never removed, so a reference to one stays valid for the life of the registry.
//
// Families are registered once with a fully qualified name. Registering the same name again with
// the same definition returns the existing family (building a metric set twice shares its
// series); a different definition under a taken name, or an invalid name, throws
// std::invalid_argument, as does a label-value count that does not match the label names.
//
// Label values are exposed as valid UTF-8: invalid bytes are replaced by U+FFFD when the series
// is created, so a raw request path can never make the whole scrape unreadable.
//
// Exposition: families sorted by name, series sorted by their label values. A labelled family
// without any series is left out; an unlabelled metric is always there (0 until changed).
// Histogram buckets are cumulative, end with le="+Inf" (equal to _count), then _sum and _count.
// A scrape running beside updates may see a histogram's _sum and its buckets from slightly
// different moments; each number on its own is exact.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/utils/strings.hpp"

namespace quorvex::common::telemetry {

// What the scrape answer is sent as.
inline constexpr std::string_view TextContentType = "text/plain; version=0.0.4; charset=utf-8";

// namespace_subsystem_name, leaving out empty parts.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

struct Opts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
};

struct HistogramOpts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
  // Upper bounds, strictly increasing; +Inf is implied. Empty: the usual latency buckets
  // 0.005 ... 10 seconds.
  std::vector<double> Buckets;
};

class Counter {
 public:
  void Inc() { Add(1); }
  // Counters only go up: negative and NaN amounts are ignored.
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { Add(-v); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  // `bounds` (strictly increasing, without +Inf) is shared by the series of one family.
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);

  // NaN lands in the +Inf bucket (and makes the sum NaN), as in the reference client.
  void Observe(double v);

  struct Snapshot {
    std::vector<std::uint64_t> Cumulative;  // one per bound, cumulative
    std::uint64_t Count = 0;                // the +Inf bucket
    double Sum = 0;
  };
  Snapshot Snap() const;
  const std::vector<double>& Bounds() const { return *bounds_; }

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, +Inf last; not cumulative
  std::atomic<double> sum_{0};
};

enum class MetricType { Counter, Gauge, Histogram };

// One named family of series; the registry owns it.
class Family {
 public:
  Family(std::string name, std::string help, MetricType type, std::vector<std::string> labels);
  virtual ~Family() = default;
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  MetricType Type() const { return type_; }
  const std::vector<std::string>& LabelNames() const { return labels_; }

  // Appends the family in the exposition format; nothing when it has no series.
  virtual void Write(std::string& out) const = 0;
  // True when `other` is the same definition (class, kind, help, labels, buckets).
  virtual bool SameDefinition(const Family& other) const;

 protected:
  void WriteHeader(std::string& out) const;

 private:
  std::string name_;
  std::string help_;
  MetricType type_;
  std::vector<std::string> labels_;
};

namespace detail {

// Length-prefixed concatenation of the values: distinct value lists never share a key.
void AppendSeriesKey(std::string& key, std::string_view value);
bool IsValidUTF8(std::string_view value);
// `value` with each invalid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view value);

using utils::StringHash;

// Appends the label pairs `{a="x",b="y"` (without the closing brace) with escaped values.
void AppendLabels(std::string& out, const std::vector<std::string>& names,
                  const std::vector<std::string>& values);
void AppendValue(std::string& out, double v);

}  // namespace detail

// The series of one family, by label values.
template <class M>
class MetricVec : public Family {
 public:
  MetricVec(std::string name, std::string help, MetricType type, std::vector<std::string> labels,
            std::shared_ptr<const std::vector<double>> bounds = nullptr)
      : Family(std::move(name), std::move(help), type, std::move(labels)),
        bounds_(std::move(bounds)) {}

  // The series for these label values (in the order of the label names), created on first use.
  M& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  M& WithLabelValues(std::span<const std::string_view> values);

  // Number of series.
  std::size_t Size() const {
    std::shared_lock lock(mu_);
    return series_.size();
  }

  void Write(std::string& out) const override;
  bool SameDefinition(const Family& other) const override;

 private:
  struct Series {
    std::vector<std::string> values;
    M metric;
    template <class... A>
    explicit Series(std::vector<std::string> v, A&&... args)
        : values(std::move(v)), metric(std::forward<A>(args)...) {}
  };
  M& Create(std::span<const std::string_view> values, const std::string& key);
  void WriteSeries(std::string& out, const Series& s) const;

  std::shared_ptr<const std::vector<double>> bounds_;  // histograms only
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Series>, detail::StringHash, std::equal_to<>>
      series_;
};

using CounterVec = MetricVec<Counter>;
using GaugeVec = MetricVec<Gauge>;
using HistogramVec = MetricVec<Histogram>;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  CounterVec& NewCounterVec(const Opts& opts, std::vector<std::string> labels);
  GaugeVec& NewGaugeVec(const Opts& opts, std::vector<std::string> labels);
  HistogramVec& NewHistogramVec(const HistogramOpts& opts, std::vector<std::string> labels);
  // Unlabelled metrics: exposed from registration on.
  Counter& NewCounter(const Opts& opts) { return NewCounterVec(opts, {}).WithLabelValues({}); }
  Gauge& NewGauge(const Opts& opts) { return NewGaugeVec(opts, {}).WithLabelValues({}); }
  Histogram& NewHistogram(const HistogramOpts& opts) {
    return NewHistogramVec(opts, {}).WithLabelValues({});
  }
  // Unlabelled metrics whose value is read from `value` at every scrape (process figures).
  void NewGaugeFunc(const Opts& opts, std::function<double()> value);
  void NewCounterFunc(const Opts& opts, std::function<double()> value);

  // The whole registry in the text exposition format.
  void WriteText(std::string& out) const;
  std::string Text() const;

 private:
  Family& Register(std::unique_ptr<Family> family);

  mutable std::mutex mu_;  // registration and the family list only; never taken by updates
  std::map<std::string, std::unique_ptr<Family>, std::less<>> families_;
};

// The process-wide registry, with the process figures (CPU time, memory, open descriptors,
// start time) under their usual process_* names.
Registry& DefaultRegistry();

// Registers process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds, read from /proc at scrape time.
void RegisterProcessMetrics(Registry& registry);

// ---- template definitions ----

template <class M>
M& MetricVec<M>::WithLabelValues(std::span<const std::string_view> values) {
  if (values.size() != LabelNames().size()) {
    throw std::invalid_argument(Name() + ": expected " + std::to_string(LabelNames().size()) +
                                " label values, got " + std::to_string(values.size()));
  }
  thread_local std::string key;
  key.clear();
  bool valid = true;
  for (auto v : values) {
    if (!detail::IsValidUTF8(v)) valid = false;
    detail::AppendSeriesKey(key, v);
  }
  if (!valid) {
    // Rare: the series is keyed by its repaired values, so equal repairs share one series.
    std::vector<std::string> repaired;
    std::vector<std::string_view> views;
    for (auto v : values) repaired.push_back(detail::ToValidUTF8(v));
    for (const auto& r : repaired) views.push_back(r);
    return WithLabelValues(std::span<const std::string_view>(views));
  }
  {
    std::shared_lock lock(mu_);
    auto it = series_.find(std::string_view(key));
    if (it != series_.end()) return it->second->metric;
  }
  return Create(values, key);
}

template <class M>
M& MetricVec<M>::Create(std::span<const std::string_view> values, const std::string& key) {
  std::unique_lock lock(mu_);
  auto it = series_.find(std::string_view(key));
  if (it != series_.end()) return it->second->metric;
  std::vector<std::string> copy(values.begin(), values.end());
  std::unique_ptr<Series> s;
  if constexpr (std::is_same_v<M, Histogram>) {
    s = std::make_unique<Series>(std::move(copy), bounds_);
  } else {
    s = std::make_unique<Series>(std::move(copy));
  }
  auto& metric = s->metric;
  series_.emplace(key, std::move(s));
  return metric;
}

template <class M>
void MetricVec<M>::Write(std::string& out) const {
  std::vector<const Series*> list;
  {
    std::shared_lock lock(mu_);
    list.reserve(series_.size());
    for (const auto& [key, s] : series_) list.push_back(s.get());
  }
  if (list.empty()) return;
  // Series are never removed, so they can be read after the lock is released.
  std::sort(list.begin(), list.end(),
            [](const Series* a, const Series* b) { return a->values < b->values; });
  WriteHeader(out);
  for (const auto* s : list) WriteSeries(out, *s);
}

template <class M>
void MetricVec<M>::WriteSeries(std::string& out, const Series& s) const {
  if constexpr (std::is_same_v<M, Histogram>) {
    auto snap = s.metric.Snap();
    const auto& bounds = s.metric.Bounds();
    auto line = [&](std::string_view suffix, const std::string* le) {
      out += Name();
      out += suffix;
      if (!LabelNames().empty() || le) {
        detail::AppendLabels(out, LabelNames(), s.values);
        if (le) {
          out += LabelNames().empty() ? "le=\"" : ",le=\"";
          out += *le;
          out += '"';
        }
        out += '}';
      }
      out += ' ';
    };
    std::string le;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
      le.clear();
      detail::AppendValue(le, bounds[i]);
      line("_bucket", &le);
      out += std::to_string(snap.Cumulative[i]);
      out += '\n';
    }
    le = "+Inf";
    line("_bucket", &le);
    out += std::to_string(snap.Count);
    out += '\n';
    line("_sum", nullptr);
    detail::AppendValue(out, snap.Sum);
    out += '\n';
    line("_count", nullptr);
    out += std::to_string(snap.Count);
    out += '\n';
  } else {
    out += Name();
    if (!LabelNames().empty()) {
      detail::AppendLabels(out, LabelNames(), s.values);
      out += '}';
    }
    out += ' ';
    detail::AppendValue(out, s.metric.Value());
    out += '\n';
  }
}

template <class M>
bool MetricVec<M>::SameDefinition(const Family& other) const {
  if (!Family::SameDefinition(other)) return false;
  if constexpr (std::is_same_v<M, Histogram>) {
    const auto& o = static_cast<const MetricVec<M>&>(other);
    return *bounds_ == *o.bounds_;
  }
  return true;
}

}  // namespace quorvex::common::telemetry
