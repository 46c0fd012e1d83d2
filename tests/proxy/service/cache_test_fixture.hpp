// Shared pieces of the registry cache tests: a `CacheManager` on an isolated database of the test
// redis-server, a clock the test moves by hand, the log entries it wrote, and raw access to the
// stored values.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/redis/client.hpp"
#include "common/runtime/io_pool.hpp"
#include "proxy/service/cache.hpp"
#include "support/co_assert.hpp"
#include "support/http_server_test_server.hpp"
#include "support/redis_db.hpp"

namespace quorvex::proxy::service::testing {

namespace asio = boost::asio;
using common::Context;
using common::Error;
using common::SystemTime;
using namespace std::chrono_literals;

// A point in time the test moves by hand.
class ManualClock {
 public:
  explicit ManualClock(SystemTime t) : now_(t) {}
  SystemTime Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<SystemTime::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  SystemTime now_;
};

// 2024-05-01T10:00:00Z.
inline SystemTime FixedTime() {
  return std::chrono::sys_days{std::chrono::May / 1 / 2024} + 10h;
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = quorvex::testing::AcquireRedisDatabase();
    if (target_.address.empty()) FAIL() << quorvex::testing::kNoTestRedis;
    pool_.Start();
    cfg_.Address = target_.address;
    cfg_.Database = target_.database;
    auto c = common::redis::Client::New(cfg_);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    redis_ = *c;
    cache_ = NewCache(redis_);
  }

  // Clients hold I/O objects of the pool's contexts: they are closed, and the work their closing
  // posted has run, before the contexts go.
  void TearDown() override {
    if (target_.address.empty()) return;  // failed before the pool started
    cache_.reset();
    if (redis_) redis_->Close();
    for (auto& c : others_) c->Close();
    redis_.reset();
    others_.clear();
    for (std::size_t i = 0; i < pool_.Size(); ++i) {
      common::runtime::RunSync(pool_.Context(i), []() -> asio::awaitable<void> { co_return; }());
    }
    pool_.Stop();
  }

  std::shared_ptr<CacheManager> NewCache(std::shared_ptr<common::redis::Client> redis,
                                         common::Nanos probeTimeout = 5s) {
    CacheOptions opts;
    opts.Now = [clock = clock_] { return clock->Now(); };
    opts.ProbeTimeout = probeTimeout;
    return NewCacheManager(std::move(redis), quorvex::testing::CaptureLogger(sink_), opts);
  }

  // A cache on a client that is already closed: every Redis call fails.
  std::shared_ptr<CacheManager> BrokenCache() {
    auto c = *common::redis::Client::New(cfg_);
    c->Close();
    others_.push_back(c);
    return NewCache(c);
  }

  // Runs the coroutine made by `f` on the pool's first thread and waits for it.
  template <class F>
  auto Run(F&& f) {
    return common::runtime::RunSync(pool_.Context(0), f());
  }

  // ---- Raw access to the stored values ----

  std::string Get(const std::string& key) {
    return Run([&]() -> asio::awaitable<std::string> {
      auto v = co_await redis_->Get(bg_, key);
      co_return v.ok() ? *v : std::string("<missing>");
    });
  }
  void Set(const std::string& key, const std::string& value) {
    Run([&]() -> asio::awaitable<void> {
      CO_ASSERT_NO_ERROR(co_await redis_->Set(bg_, key, value));
    });
  }
  // Makes `key` a Redis list, so that GET on it fails with WRONGTYPE.
  void MakeWrongType(const std::string& key) {
    Run([&]() -> asio::awaitable<void> {
      (void)co_await redis_->Del(bg_, {key});
      auto r = co_await redis_->Do(bg_, {"RPUSH", key, "x"});
      EXPECT_TRUE(r.ok());
    });
  }
  std::int64_t TTLSeconds(const std::string& key) {
    return Run([&]() -> asio::awaitable<std::int64_t> {
      auto r = co_await redis_->Do(bg_, {"TTL", key});
      co_return r.ok() ? r->Int() : -100;
    });
  }
  std::vector<std::string> KeysMatching(const std::string& pattern) {
    return Run([&]() -> asio::awaitable<std::vector<std::string>> {
      auto r = co_await redis_->Keys(bg_, pattern);
      auto keys = r.ok() ? *r : std::vector<std::string>{};
      std::sort(keys.begin(), keys.end());
      co_return keys;
    });
  }

  // ---- Log entries ----

  // Every entry written so far, parsed.
  std::vector<boost::json::object> Entries() const {
    std::vector<boost::json::object> out;
    std::istringstream in(sink_->Text());
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      out.push_back(boost::json::parse(line).as_object());
    }
    return out;
  }
  // The entries with message `msg`.
  std::vector<boost::json::object> Logged(std::string_view msg) const {
    std::vector<boost::json::object> out;
    for (auto& e : Entries()) {
      if (e.at("msg").as_string() == msg) out.push_back(std::move(e));
    }
    return out;
  }
  // Messages of every entry at warning level or above.
  std::vector<std::string> Problems() const {
    std::vector<std::string> out;
    for (const auto& e : Entries()) {
      auto level = e.at("level").as_string();
      if (level != "debug" && level != "info") out.emplace_back(e.at("msg").as_string());
    }
    return out;
  }
  static std::string Field(const boost::json::object& e, std::string_view key) {
    auto* v = e.if_contains(key);
    if (!v) return "<absent>";
    return v->is_string() ? std::string(v->as_string()) : common::json::Marshal(*v);
  }

  quorvex::testing::RedisTarget target_;
  common::runtime::IoPool pool_{2};
  common::redis::RedisConfig cfg_;
  std::shared_ptr<common::redis::Client> redis_;
  std::vector<std::shared_ptr<common::redis::Client>> others_;
  std::shared_ptr<quorvex::testing::CapturingSink> sink_ =
      std::make_shared<quorvex::testing::CapturingSink>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(FixedTime());
  std::shared_ptr<CacheManager> cache_;
  Context bg_ = Context::Background();
};

// ---- Record builders ----

inline model::ServerStartedEvent ServerRecord(std::string id, std::string name,
                                              std::vector<std::string> urls = {}) {
  model::ServerStartedEvent s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.IsAvailable = true;
  s.LastHeartbeat = FixedTime();
  s.EndpointURLs = std::move(urls);
  return s;
}

inline model::Tool ToolOf(std::string name, std::string server, std::string description = "") {
  model::Tool t;
  t.Name = std::move(name);
  t.ServerName = std::move(server);
  t.Description = std::move(description);
  return t;
}

inline model::Prompt PromptOf(std::string name, std::string server, std::string description = "") {
  model::Prompt p;
  p.Name = std::move(name);
  p.ServerName = std::move(server);
  p.Description = std::move(description);
  return p;
}

inline model::Resource ResourceOf(std::string uri, std::string server, std::string name = "") {
  model::Resource r;
  r.URI = std::move(uri);
  r.ServerName = std::move(server);
  r.Name = std::move(name);
  return r;
}

// "name|server" (or "uri|server") of every item, sorted: merged lists have no defined order.
template <class T>
std::vector<std::string> Identities(const std::vector<T>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    if constexpr (std::is_same_v<T, model::Resource>) {
      out.push_back(i.URI + "|" + i.ServerName + "|" + i.Name);
    } else {
      out.push_back(i.Name + "|" + i.ServerName + "|" + i.Description);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quorvex::proxy::service::testing
