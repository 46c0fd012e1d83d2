/*
 * Defines metric families, records updates and prints them as Prometheus text. The New* methods
 * build the full name, check the definition and pass a candidate family to Register, which stores
 * it or returns the equal one already there. Updates then go straight to relaxed atomics in the
 * series. A scrape copies the family pointers under the registry's mutex, releases it, and lets
 * each family append its own text. Process figures are callbacks run during that writing, most of
 * them reading /proc.
 */
#include "common/telemetry/registry.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <typeinfo>

#include "common/utils/utf8.hpp"

namespace quorvex::common::telemetry {
namespace {

bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Colons are accepted here but not in label names. The empty name that BuildFQName returns for a
// missing Name is refused here.
bool ValidMetricName(std::string_view n) {
  if (n.empty() || !(IsNameStart(n[0]) || n[0] == ':')) return false;
  return std::all_of(n.begin(), n.end(),
                     [](char c) { return IsNameStart(c) || IsDigit(c) || c == ':'; });
}

bool ValidLabelName(std::string_view n) {
  if (n.empty() || !IsNameStart(n[0]) || n.starts_with("__")) return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return IsNameStart(c) || IsDigit(c); });
}

void CheckDefinition(const std::string& name, const std::vector<std::string>& labels,
                     bool histogram) {
  if (!ValidMetricName(name)) throw std::invalid_argument("invalid metric name: \"" + name + "\"");
  // The set holds views into labels, which must stay unchanged while it is in use.
  std::set<std::string_view> seen;
  for (const auto& l : labels) {
    if (!ValidLabelName(l)) {
      throw std::invalid_argument(name + ": invalid label name: \"" + l + "\"");
    }
    // WriteSeries adds its own "le" to each bucket line, so a user label of that name would appear
    // twice.
    if (histogram && l == "le") throw std::invalid_argument(name + ": label \"le\" is reserved");
    if (!seen.insert(l).second) throw std::invalid_argument(name + ": duplicate label " + l);
  }
}

std::shared_ptr<const std::vector<double>> CheckBuckets(const std::string& name,
                                                        std::vector<double> b) {
  // The defaults replace only an empty list; a list of just +Inf ends up with no finite bounds and
  // the implied bucket alone.
  if (b.empty()) b = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  // Histogram adds the +Inf slot itself, so {1, 5, +Inf} is stored as {1, 5}.
  if (std::isinf(b.back()) && b.back() > 0) b.pop_back();
  for (std::size_t i = 0; i < b.size(); ++i) {
    // The negated comparison refuses equal neighbours as well as falling ones; the NaN test is
    // needed for the first element, which has no neighbour to compare with.
    if (std::isnan(b[i]) || (i > 0 && !(b[i - 1] < b[i]))) {
      throw std::invalid_argument(name + ": histogram buckets must be strictly increasing");
    }
  }
  return std::make_shared<const std::vector<double>>(std::move(b));
}

// A raw newline would break the line-based format. Quotes are escaped only for label values, which
// stand in quotes; help text keeps them as they are.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += quote ? "\\\"" : "\"";
        break;
      default:
        out += c;
    }
  }
}

// A metric whose value is read at scrape time.
class FuncFamily : public Family {
 public:
  FuncFamily(std::string name, std::string help, MetricType type, std::function<double()> value)
      : Family(std::move(name), std::move(help), type, {}), value_(std::move(value)) {}

  void Write(std::string& out) const override {
    WriteHeader(out);
    out += Name();
    out += ' ';
    detail::AppendValue(out, value_());
    out += '\n';
  }

 private:
  std::function<double()> value_;
};

}  // namespace

// An empty part takes its underscore with it: ("http", "", "requests_total") gives
// "http_requests_total".
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return {};
  std::string out;
  for (auto part : {ns, subsystem}) {
    if (part.empty()) continue;
    out += part;
    out += '_';
  }
  out += name;
  return out;
}

void Counter::Add(double v) {
  // Written as a negation so that NaN, for which every comparison is false, is turned away too.
  if (!(v >= 0)) return;
  value_.fetch_add(v, std::memory_order_relaxed);
}

// bounds_ is declared before counts_, so it is already set when the array is sized. The extra slot
// is +Inf, and make_unique starts the counts at zero.
Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_->size() + 1)) {}

// Bounds are inclusive: with {1, 5}, the value 1 goes to slot 0, 1.5 to slot 1 and 7 to slot 2,
// the +Inf slot. NaN needs its own test because lower_bound would return slot 0 for it.
void Histogram::Observe(double v) {
  const auto& b = *bounds_;
  // The first bound >= v; NaN compares false everywhere and falls through to +Inf.
  std::size_t i =
      std::isnan(v) ? b.size()
                    : static_cast<std::size_t>(std::lower_bound(b.begin(), b.end(), v) - b.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Adds up the separate buckets: counts {2, 1, 3} give Cumulative {2, 3} and Count 6. Taking Count
// from the same loads keeps it at or above the last bucket while Observe runs in other threads.
Histogram::Snapshot Histogram::Snap() const {
  Snapshot s;
  s.Cumulative.reserve(bounds_->size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < bounds_->size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.Cumulative.push_back(total);
  }
  s.Count = total + counts_[bounds_->size()].load(std::memory_order_relaxed);
  s.Sum = sum_.load(std::memory_order_relaxed);
  return s;
}

Family::Family(std::string name, std::string help, MetricType type, std::vector<std::string> labels)
    : name_(std::move(name)), help_(std::move(help)), type_(type), labels_(std::move(labels)) {}

// The name is left out because Register has already matched it. Comparing the dynamic type is what
// makes the static_cast in the New* methods valid; MetricVec adds the bucket comparison for
// histograms.
bool Family::SameDefinition(const Family& other) const {
  return typeid(*this) == typeid(other) && type_ == other.type_ && help_ == other.help_ &&
         labels_ == other.labels_;
}

void Family::WriteHeader(std::string& out) const {
  out += "# HELP ";
  out += name_;
  out += ' ';
  AppendEscaped(out, help_, false);
  out += "\n# TYPE ";
  out += name_;
  switch (type_) {
    case MetricType::Counter:
      out += " counter\n";
      break;
    case MetricType::Gauge:
      out += " gauge\n";
      break;
    case MetricType::Histogram:
      out += " histogram\n";
      break;
  }
}

namespace detail {

// The length prefix keeps {"ab", "c"} and {"a", "bc"} apart. It is in the machine's byte order, so
// the key is fit only for look-up in memory.
void AppendSeriesKey(std::string& key, std::string_view value) {
  auto n = static_cast<std::uint32_t>(value.size());
  key.append(reinterpret_cast<const char*>(&n), sizeof n);
  key.append(value);
}

bool IsValidUTF8(std::string_view value) {
  for (std::size_t i = 0; i < value.size();) {
    auto n = Utf8SequenceLength(value, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Moves on one byte after a failure, so two stray 0xFF bytes give two replacement characters and
// the text can outgrow the reserved size. The result has to pass IsValidUTF8, because
// WithLabelValues calls itself with it.
std::string ToValidUTF8(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    auto n = Utf8SequenceLength(value, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(value.substr(i, n));
      i += n;
    }
  }
  return out;
}

void AppendLabels(std::string& out, const std::vector<std::string>& names,
                  const std::vector<std::string>& values) {
  out += '{';
  // values is read by the position of each name, so it needs at least as many entries;
  // WithLabelValues enforces equal counts before a series is made.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
    out += "=\"";
    AppendEscaped(out, values[i], true);
    out += '"';
  }
}

// Infinity and NaN are spelled out because fmt would write "inf" and "nan". Finite values get the
// shortest text that reads back as the same double. Bucket bounds go through here too.
void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

}  // namespace detail

Family& Registry::Register(std::unique_ptr<Family> family) {
  std::lock_guard lock(mu_);
  auto it = families_.find(family->Name());
  if (it != families_.end()) {
    if (!it->second->SameDefinition(*family)) {
      throw std::invalid_argument("metric " + family->Name() +
                                  " is already registered with another definition");
    }
    // The candidate is destroyed on return, and callers share the series of the family registered
    // first.
    return *it->second;
  }
  // Taken before the pointer is moved; the family itself stays at the same address inside the map.
  auto& ref = *family;
  families_.emplace(family->Name(), std::move(family));
  return ref;
}

CounterVec& Registry::NewCounterVec(const Opts& opts, std::vector<std::string> labels) {
  auto name = BuildFQName(opts.Namespace, opts.Subsystem, opts.Name);
  CheckDefinition(name, labels, false);
  return static_cast<CounterVec&>(Register(
      std::make_unique<CounterVec>(name, opts.Help, MetricType::Counter, std::move(labels))));
}

GaugeVec& Registry::NewGaugeVec(const Opts& opts, std::vector<std::string> labels) {
  auto name = BuildFQName(opts.Namespace, opts.Subsystem, opts.Name);
  CheckDefinition(name, labels, false);
  return static_cast<GaugeVec&>(
      Register(std::make_unique<GaugeVec>(name, opts.Help, MetricType::Gauge, std::move(labels))));
}

HistogramVec& Registry::NewHistogramVec(const HistogramOpts& opts,
                                        std::vector<std::string> labels) {
  auto name = BuildFQName(opts.Namespace, opts.Subsystem, opts.Name);
  CheckDefinition(name, labels, true);
  // Bounds are normalised before Register compares them, so {1} and {1, +Inf} count as the same
  // definition, as do an empty list and the defaults written out.
  auto bounds = CheckBuckets(name, opts.Buckets);
  return static_cast<HistogramVec&>(Register(std::make_unique<HistogramVec>(
      name, opts.Help, MetricType::Histogram, std::move(labels), std::move(bounds))));
}

// The callback is not part of the definition: registering the same gauge again keeps the first
// callback and drops the new one. It runs without the registry's lock, so scrapes in parallel may
// call it at the same time.
void Registry::NewGaugeFunc(const Opts& opts, std::function<double()> value) {
  auto name = BuildFQName(opts.Namespace, opts.Subsystem, opts.Name);
  CheckDefinition(name, {}, false);
  Register(std::make_unique<FuncFamily>(name, opts.Help, MetricType::Gauge, std::move(value)));
}

void Registry::NewCounterFunc(const Opts& opts, std::function<double()> value) {
  auto name = BuildFQName(opts.Namespace, opts.Subsystem, opts.Name);
  CheckDefinition(name, {}, false);
  Register(std::make_unique<FuncFamily>(name, opts.Help, MetricType::Counter, std::move(value)));
}

void Registry::WriteText(std::string& out) const {
  std::vector<const Family*> list;
  {
    std::lock_guard lock(mu_);
    list.reserve(families_.size());
    for (const auto& [name, f] : families_) list.push_back(f.get());
  }
  // Families are never unregistered: they are written outside the registration lock.
  for (const auto* f : list) f->Write(out);
}

std::string Registry::Text() const {
  std::string out;
  WriteText(out);
  return out;
}

namespace {

// Fields of /proc/self/stat after the command name, from "state" (field 3) on.
std::vector<std::string> ProcStat() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  // The command name stands in parentheses and may itself contain spaces or ")", so the split
  // starts after the last one.
  auto close = line.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  std::istringstream fields(line.substr(close + 1));
  for (std::string f; fields >> f;) out.push_back(f);
  return out;
}

// Takes the field numbers of the proc manual page, where the first entry of ProcStat is field 3:
// field 14 is at index 11. A missing field or unreadable file gives 0.
double StatField(int field) {
  auto fields = ProcStat();
  auto i = static_cast<std::size_t>(field - 3);
  return i < fields.size() ? std::strtod(fields[i].c_str(), nullptr) : 0;
}

double BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double t = 0;
      in >> t;
      return t;
    }
    // Skips the rest of the line, so that key is compared only with the first word of each line.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

}  // namespace

void RegisterProcessMetrics(Registry& registry) {
  // These are static so that the callbacks can use them without a capture, and ticks has to come
  // before start, which divides by it.
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  static const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // The start time never changes: read once.
  static const double start = BootTime() + StatField(22) / ticks;
  // Fields 14 and 15 are user and system time in clock ticks: 250 + 50 ticks at 100 per second are
  // 3 seconds.
  registry.NewCounterFunc({.Name = "process_cpu_seconds_total",
                           .Help = "Total user and system CPU time spent in seconds."},
                          [] { return (StatField(14) + StatField(15)) / ticks; });
  // Field 24 counts pages, hence the factor; field 23, used for virtual memory below, is already
  // in bytes.
  registry.NewGaugeFunc(
      {.Name = "process_resident_memory_bytes", .Help = "Resident memory size in bytes."},
      [] { return StatField(24) * page; });
  registry.NewGaugeFunc(
      {.Name = "process_virtual_memory_bytes", .Help = "Virtual memory size in bytes."},
      [] { return StatField(23); });
  registry.NewGaugeFunc({.Name = "process_start_time_seconds",
                         .Help = "Start time of the process since unix epoch in seconds."},
                        [] { return start; });
  registry.NewGaugeFunc({.Name = "process_open_fds", .Help = "Number of open file descriptors."},
                        [] {
                          // The error_code overloads keep a failure from throwing in the middle of
                          // a scrape; a directory that cannot be opened counts as 0.
                          std::error_code ec;
                          double n = 0;
                          for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end;
                               !ec && it != end; it.increment(ec)) {
                            ++n;
                          }
                          return n;
                        });
  registry.NewGaugeFunc(
      {.Name = "process_max_fds", .Help = "Maximum number of open file descriptors."}, [] {
        rlimit r{};
        // An unknown limit is shown as NaN and an unlimited one as +Inf. Each return has to be a
        // double, since the lambda's return type is deduced.
        if (getrlimit(RLIMIT_NOFILE, &r) != 0) return std::numeric_limits<double>::quiet_NaN();
        if (r.rlim_cur == RLIM_INFINITY) return std::numeric_limits<double>::infinity();
        return static_cast<double>(r.rlim_cur);
      });
}

Registry& DefaultRegistry() {
  // Initialisation of a local static runs once even when several threads make the first call, so
  // the process metrics are in place before a caller gets the registry.
  static Registry* registry = [] {
    auto* r = new Registry();  // never destroyed: metrics may be updated until the process ends
    RegisterProcessMetrics(*r);
    return r;
  }();
  return *registry;
}

}  // namespace quorvex::common::telemetry
