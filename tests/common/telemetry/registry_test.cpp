// The metrics registry and its text exposition format.
#include "common/telemetry/registry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace quorvex::common::telemetry {
namespace {

// Each case fills a registry of its own and compares the complete exposition byte for byte, so a
// change in family order, escaping, spacing or number format fails here just as a wrong value
// does.
TEST(Exposition, EachKindInTheTextFormat) {
  struct Case {
    const char* name;
    std::function<void(Registry&)> fill;
    std::string text;
  } cases[] = {
      {"unlabelled counter",
       [](Registry& r) {
         r.NewCounter({"ns", "sub", "hits_total", "Hits."}).Add(3);
       },
       "# HELP ns_sub_hits_total Hits.\n# TYPE ns_sub_hits_total counter\nns_sub_hits_total 3\n"},
      {"unlabelled gauge untouched is exposed as 0",
       [](Registry& r) {
         // Empty namespace and subsystem parts leave no stray underscore in the name, while the
         // case above joins its three parts into ns_sub_hits_total. An unlabelled metric has its
         // one series from registration on, hence the 0 without any update.
         r.NewGauge({"", "", "open", "Open things."});
       },
       "# HELP open Open things.\n# TYPE open gauge\nopen 0\n"},
      {"gauge goes down and takes fractions",
       [](Registry& r) {
         auto& g = r.NewGauge({.Name = "g", .Help = "G."});
         // 2.5 - 1 - 0.25 = 1.25. These figures are exact in binary, so the expected text needs no
         // rounding.
         g.Set(2.5);
         g.Dec();
         g.Sub(0.25);
       },
       "# HELP g G.\n# TYPE g gauge\ng 1.25\n"},
      {"labelled family without series is left out",
       [](Registry& r) { r.NewCounterVec({.Name = "none_total", .Help = "None."}, {"a"}); }, ""},
      {"series sorted by label values, values escaped",
       [](Registry& r) {
         auto& c = r.NewCounterVec({.Name = "req_total", .Help = "Requests."}, {"path", "code"});
         // The series are created out of order on purpose. Sorting goes by path first and by code
         // second: "/a" comes before the longer value it is a prefix of, and "/b" comes last
         // although its code is the smallest.
         c.WithLabelValues({"/b", "200"}).Inc();
         c.WithLabelValues({"/a\\x\"y\"\nz", "500"}).Add(2);
         c.WithLabelValues({"/a", "404"}).Inc();
       },
       "# HELP req_total Requests.\n# TYPE req_total counter\n"
       "req_total{path=\"/a\",code=\"404\"} 1\n"
       "req_total{path=\"/a\\\\x\\\"y\\\"\\nz\",code=\"500\"} 2\n"
       "req_total{path=\"/b\",code=\"200\"} 1\n"},
      {"help text escapes backslash and line feed but not quotes",
       [](Registry& r) { r.NewCounter({.Name = "h_total", .Help = "a \\ b\n\"c\""}); },
       "# HELP h_total a \\\\ b\\n\"c\"\n# TYPE h_total counter\nh_total 0\n"},
      {"labelled histogram: cumulative buckets, +Inf, sum and count",
       [](Registry& r) {
         auto& h = r.NewHistogramVec({.Name = "d_seconds", .Help = "D.", .Buckets = {0.1, 1, 2.5}},
                                     {"m"});
         auto& get = h.WithLabelValues({"GET"});
         // 0.05 and 0.1 both count under le="0.1" because a bound includes its own value. 0.7
         // raises le="1" to 3, 2.5 adds nothing, and 3.0 is above all bounds, so it shows only in
         // +Inf. The sum is 0.05 + 0.1 + 0.7 + 3.0 = 3.85.
         for (double v : {0.05, 0.1, 0.7, 3.0}) get.Observe(v);
       },
       "# HELP d_seconds D.\n# TYPE d_seconds histogram\n"
       "d_seconds_bucket{m=\"GET\",le=\"0.1\"} 2\n"
       "d_seconds_bucket{m=\"GET\",le=\"1\"} 3\n"
       "d_seconds_bucket{m=\"GET\",le=\"2.5\"} 3\n"
       "d_seconds_bucket{m=\"GET\",le=\"+Inf\"} 4\n"
       "d_seconds_sum{m=\"GET\"} 3.85\n"
       "d_seconds_count{m=\"GET\"} 4\n"},
      {"unlabelled histogram",
       [](Registry& r) { r.NewHistogram({.Name = "u", .Help = "U.", .Buckets = {1}}).Observe(5); },
       "# HELP u U.\n# TYPE u histogram\nu_bucket{le=\"1\"} 0\nu_bucket{le=\"+Inf\"} 1\n"
       "u_sum 5\nu_count 1\n"},
      {"families sorted by name",
       [](Registry& r) {
         // Registered in reverse, so that registration order cannot pass for sorted order.
         r.NewGauge({.Name = "zeta", .Help = "Z."});
         r.NewGauge({.Name = "alpha", .Help = "A."});
       },
       "# HELP alpha A.\n# TYPE alpha gauge\nalpha 0\n# HELP zeta Z.\n# TYPE zeta gauge\nzeta 0\n"},
      {"special values",
       [](Registry& r) {
         auto& g = r.NewGaugeVec({.Name = "v", .Help = "V."}, {"k"});
         g.WithLabelValues({"inf"}).Set(std::numeric_limits<double>::infinity());
         g.WithLabelValues({"nan"}).Set(std::nan(""));
         g.WithLabelValues({"neg"}).Set(-std::numeric_limits<double>::infinity());
         g.WithLabelValues({"small"}).Set(1e-7);
         // Must be printed with all nine digits; a default C++ stream keeps six significant ones
         // and would give 1.23457e+08.
         g.WithLabelValues({"big"}).Set(123456789);
       },
       "# HELP v V.\n# TYPE v gauge\nv{k=\"big\"} 123456789\nv{k=\"inf\"} +Inf\n"
       "v{k=\"nan\"} NaN\nv{k=\"neg\"} -Inf\nv{k=\"small\"} 1e-07\n"},
  };
  for (const auto& c : cases) {
    Registry r;
    c.fill(r);
    EXPECT_EQ(r.Text(), c.text) << c.name;
  }
}

TEST(Exposition, InvalidUtf8LabelValuesAreRepairedIntoOneSeries) {
  Registry r;
  auto& c = r.NewCounterVec({.Name = "p_total", .Help = "P."}, {"path"});
  // The bytes 0xff and 0xfe cannot occur in UTF-8. Each is replaced by U+FFFD (EF BF BD) before
  // the series is looked up; if the repair were left to the output, the text would hold two
  // samples with identical labels instead of one with the value 2.
  c.WithLabelValues({"/a\xff"}).Inc();
  c.WithLabelValues({"/a\xfe"}).Inc();  // repairs to the same text: the same series
  EXPECT_EQ(c.Size(), 1u);
  EXPECT_EQ(r.Text(),
            "# HELP p_total P.\n# TYPE p_total counter\np_total{path=\"/a\xEF\xBF\xBD\"} 2\n");
}

// A series key made by simply joining the values would be "ab" for both of these and merge their
// counts, so the key has to keep the boundary between labels.
TEST(Exposition, LabelValuesThatConcatenateAlikeStayDistinct) {
  Registry r;
  auto& c = r.NewCounterVec({.Name = "x_total", .Help = "X."}, {"a", "b"});
  c.WithLabelValues({"ab", ""}).Inc();
  c.WithLabelValues({"a", "b"}).Inc();
  EXPECT_EQ(c.Size(), 2u);
}

TEST(Registration, SameDefinitionSharesConflictsAndBadNamesThrow) {
  Registry r;
  auto& a = r.NewCounterVec({"q", "proxy", "c_total", "C."}, {"x"});
  auto& b = r.NewCounterVec({"q", "proxy", "c_total", "C."}, {"x"});
  // Compared by address: a second registration hands back the existing family, so separate callers
  // can define the same metric and count into the same series. The first reference must also stay
  // valid, as it is used again below.
  EXPECT_EQ(&a, &b);
  a.WithLabelValues({"1"}).Inc();
  EXPECT_EQ(b.WithLabelValues({"1"}).Value(), 1);

  // The calls from here each change one part of the definition, in turn the help text, the label
  // name and the metric kind, and all must be refused instead of returning a family that does not
  // match.
  EXPECT_THROW(r.NewCounterVec({"q", "proxy", "c_total", "Other help."}, {"x"}),
               std::invalid_argument);
  EXPECT_THROW(r.NewCounterVec({"q", "proxy", "c_total", "C."}, {"y"}), std::invalid_argument);
  EXPECT_THROW(r.NewGaugeVec({"q", "proxy", "c_total", "C."}, {"x"}), std::invalid_argument);
  EXPECT_THROW(r.NewCounterFunc({"q", "proxy", "c_total", "C."}, [] { return 1.0; }),
               std::invalid_argument);
  // The bucket bounds belong to a histogram's definition too, so a different second bound is a
  // conflict.
  r.NewHistogram({.Name = "h", .Help = "H.", .Buckets = {1, 2}});
  EXPECT_THROW(r.NewHistogram({.Name = "h", .Help = "H.", .Buckets = {1, 3}}),
               std::invalid_argument);

  // Names may not hold a hyphen or begin with a digit, and label names may not begin with two
  // underscores or repeat. A histogram may not take "le", which its bucket lines use themselves,
  // and its bounds must strictly increase.
  EXPECT_THROW(r.NewCounter({.Name = "bad-name", .Help = "B."}), std::invalid_argument);
  EXPECT_THROW(r.NewCounter({.Name = "9lives", .Help = "B."}), std::invalid_argument);
  EXPECT_THROW(r.NewCounterVec({.Name = "ok", .Help = "B."}, {"__reserved"}),
               std::invalid_argument);
  EXPECT_THROW(r.NewCounterVec({.Name = "ok2", .Help = "B."}, {"a", "a"}), std::invalid_argument);
  EXPECT_THROW(r.NewHistogramVec({.Name = "hl", .Help = "B."}, {"le"}), std::invalid_argument);
  EXPECT_THROW(r.NewHistogram({.Name = "hb", .Help = "B.", .Buckets = {1, 1}}),
               std::invalid_argument);
  // The number of values is checked at each look-up, since the compiler cannot tell how many
  // labels the family has.
  EXPECT_THROW(a.WithLabelValues({"1", "2"}), std::invalid_argument);
  EXPECT_THROW(a.WithLabelValues({}), std::invalid_argument);
}

TEST(Metrics, CounterIgnoresNegativeAndHistogramDefaultsAndNaN) {
  Registry r;
  auto& c = r.NewCounter({.Name = "c", .Help = "C."});
  c.Add(2);
  // A counter never goes down: negative amounts and NaN are dropped without an exception. A NaN
  // that got through would turn the total into NaN for good.
  c.Add(-5);
  c.Add(std::nan(""));
  EXPECT_EQ(c.Value(), 2);

  auto& h = r.NewHistogram({.Name = "h", .Help = "H."});
  EXPECT_EQ(h.Bounds(),
            (std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}));
  h.Observe(0.005);  // on a bound: counted in that bucket
  // NaN compares false with all the bounds, so it falls in no bucket, yet it is still an
  // observation. The cumulative figures therefore stay at 1 while Count reaches 2, and the sum
  // becomes NaN.
  h.Observe(std::nan(""));
  auto s = h.Snap();
  EXPECT_EQ(s.Cumulative.front(), 1u);
  EXPECT_EQ(s.Cumulative.back(), 1u);
  EXPECT_EQ(s.Count, 2u);
  EXPECT_TRUE(std::isnan(s.Sum));
}

TEST(Metrics, ConcurrentUpdatesLoseNothing) {
  Registry r;
  auto& c = r.NewCounterVec({.Name = "c_total", .Help = "C."}, {"k"});
  auto& h = r.NewHistogramVec({.Name = "h", .Help = "H.", .Buckets = {1}}, {"k"});
  auto& g = r.NewGauge({.Name = "g", .Help = "G."});
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Half the updates go to a series of their own thread, half to a shared one, so that
        // creation races with look-ups.
        std::string key = i % 2 ? "shared" : "t" + std::to_string(t);
        c.WithLabelValues({key}).Inc();
        h.WithLabelValues({key}).Observe(i % 3 ? 0.5 : 2);
        g.Inc();
        g.Dec();
      }
    });
  }
  // Scrapes while the updates run must neither crash nor block them.
  for (int i = 0; i < 20; ++i) (void)r.Text();
  for (auto& t : threads) t.join();
  // Half of each thread's 20000 updates have an odd index and go to the shared series: 4 * 20000 /
  // 2 = 40000. The threads' own series must add up to the other 40000. Reading only after the
  // joins makes these totals final.
  EXPECT_EQ(c.WithLabelValues({"shared"}).Value(), kThreads * kEach / 2);
  double total = 0;
  std::uint64_t observed = 0;
  for (int t = 0; t < kThreads; ++t) {
    total += c.WithLabelValues({"t" + std::to_string(t)}).Value();
    observed += h.WithLabelValues({"t" + std::to_string(t)}).Snap().Count;
  }
  EXPECT_EQ(total, kThreads * kEach / 2);
  EXPECT_EQ(observed + h.WithLabelValues({"shared"}).Snap().Count,
            static_cast<std::uint64_t>(kThreads * kEach));
  // Each increment is paired with a decrement, so an update lost on either side would leave a
  // remainder.
  EXPECT_EQ(g.Value(), 0);
}

TEST(DefaultRegistry, ExposesTheProcessFigures) {
  // Nothing is registered here first: the process metrics have to come with the default registry
  // itself.
  auto text = DefaultRegistry().Text();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + name), std::string::npos) << name;
  }
  auto value = [&](const std::string& name) {
    // The line feed in front and the space behind pin the match to a sample line: HELP and TYPE
    // lines have the name after a space, and a longer name has no space at that point. The value
    // starts size + 2 characters on. A missing sample gives -1, which fails the checks below.
    auto at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
  };
  EXPECT_GT(value("process_resident_memory_bytes"), 1e6);
  EXPECT_GT(value("process_open_fds"), 2);
  auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
  // The start time is in seconds since the Unix epoch. An hour of tolerance allows for a long test
  // run, but still catches a value counted from boot or in another unit.
  EXPECT_NEAR(value("process_start_time_seconds"), now.count(), 3600);
}

}  // namespace
}  // namespace quorvex::common::telemetry
