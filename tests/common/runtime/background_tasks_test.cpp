/*
 * Checks how a task counter shuts down: Stop, run as a coroutine on a pool thread, cancels the
 * context, turns Add away and completes when the count reaches zero. The test thread watches it
 * through a future.
 */
#include "common/runtime/background_tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "common/runtime/io_pool.hpp"

namespace quorvex::common::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A stop cancels the tasks' context, refuses new tasks and returns only once the last counted
// task is done.
TEST(BackgroundTasks, StopWaitsForTheCountedTasksAndRefusesNewOnes) {
  IoPool pool(1);
  pool.Start();
  BackgroundTasks tasks;
  ASSERT_TRUE(tasks.Add());
  ASSERT_TRUE(tasks.Add());
  EXPECT_FALSE(tasks.Ctx().Err());

  auto stopped = asio::co_spawn(pool.Context(0), tasks.Stop(), asio::use_future);
  EXPECT_EQ(stopped.wait_for(20ms), std::future_status::timeout);
  EXPECT_TRUE(tasks.Ctx().Err());
  EXPECT_FALSE(tasks.Add());

  tasks.Done();
  // One of the two counted tasks is still open, so the stop must keep waiting; the Scope below
  // gives back the second count when it is destroyed.
  EXPECT_EQ(stopped.wait_for(20ms), std::future_status::timeout);
  { BackgroundTasks::Scope last(tasks); }
  // The 5 seconds are an upper limit: the wait returns as soon as the future is ready.
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  pool.Stop();
}

TEST(BackgroundTasks, StopWithoutTasksReturnsAtOnce) {
  IoPool pool(1);
  pool.Start();
  BackgroundTasks tasks;
  auto stopped = asio::co_spawn(pool.Context(0), tasks.Stop(), asio::use_future);
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(tasks.Add());
  pool.Stop();
}

}  // namespace
}  // namespace quorvex::common::runtime
