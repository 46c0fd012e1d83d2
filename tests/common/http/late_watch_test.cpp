#include "common/http/late_watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <vector>

namespace quorvex::common::http::detail {
namespace {

using namespace std::chrono_literals;
using Clock = LateWatch::Clock;

struct Owner final : LateRequests {
  void OnLate(std::uint64_t generation) override { told.push_back({generation, Clock::now()}); }
  struct Told {
    std::uint64_t generation;
    Clock::time_point at;
  };
  std::vector<Told> told;
};

// Entries are told once, in order, with their generation, no sooner than `after` past their
// adding; an owner gone by then is skipped, and the sweeps end once nothing is left.
TEST(LateWatch, TellsOwnersStillThereOnceTheirTimeHasCome) {
  boost::asio::io_context io;
  auto watch = std::make_shared<LateWatch>(io.get_executor(), 30ms, 10ms);
  auto kept = std::make_shared<Owner>();
  auto gone = std::make_shared<Owner>();
  const auto added = Clock::now();
  watch->Add(kept, 1);
  watch->Add(gone, 2);
  watch->Add(kept, 3);
  gone.reset();

  io.run_for(20ms);
  EXPECT_TRUE(kept->told.empty());
  // run() returns only when no sweep is pending any more.
  io.restart();
  io.run();
  ASSERT_EQ(kept->told.size(), 2u);
  EXPECT_EQ(kept->told[0].generation, 1u);
  EXPECT_EQ(kept->told[1].generation, 3u);
  EXPECT_GE(kept->told[0].at - added, 30ms);

  // A later entry arms the sweeps again.
  watch->Add(kept, 4);
  io.restart();
  io.run();
  ASSERT_EQ(kept->told.size(), 3u);
  EXPECT_EQ(kept->told[2].generation, 4u);
}

}  // namespace
}  // namespace quorvex::common::http::detail
