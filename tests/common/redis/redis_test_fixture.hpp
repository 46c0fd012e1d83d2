// Shared pieces of the Redis client tests: a fixture with a two-thread I/O pool and a client on
// an isolated database of the test server, and assertions usable inside coroutines.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "common/redis/client.hpp"
#include "common/runtime/io_pool.hpp"
#include "support/co_assert.hpp"
#include "support/redis_db.hpp"
#include "support/run_sync.hpp"

namespace quorvex::common::redis::testing {

namespace asio = boost::asio;
using runtime::IoPool;

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = quorvex::testing::AcquireRedisDatabase();
    if (target_.address.empty()) FAIL() << quorvex::testing::kNoTestRedis;
    pool_.Start();
    cfg_.Address = target_.address;
    cfg_.Database = target_.database;
    auto c = Client::New(cfg_);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    client_ = *c;
  }

  void TearDown() override {
    if (target_.address.empty()) return;  // failed before the pool started
    if (client_) client_->Close();
    Drain();
    pool_.Stop();
  }

  // Runs the coroutine made by `f` on the pool's first thread and waits for it.
  template <class F>
  auto Run(F&& f) {
    return quorvex::testing::RunOn(pool_.Context(0), f());
  }

  // Lets every thread of the pool run what was posted to it so far.
  void Drain() { quorvex::testing::Drain(pool_); }

  // A second client on the same database (another set of connections).
  std::shared_ptr<Client> OtherClient(int database) {
    RedisConfig cfg = cfg_;
    cfg.Database = database;
    return *Client::New(cfg);
  }

  quorvex::testing::RedisTarget target_;
  IoPool pool_{2};
  RedisConfig cfg_;
  std::shared_ptr<Client> client_;
  Context bg_ = Context::Background();
};

}  // namespace quorvex::common::redis::testing
