// Shared pieces of the registry cache tests: a `CacheManager` on an isolated database of the test
// redis-server, a clock the test moves by hand, the log entries it wrote, and raw access to the
// stored values.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/redis/client.hpp"
#include "common/runtime/io_pool.hpp"
#include "proxy/service/registry/cache.hpp"
#include "support/co_assert.hpp"
#include "support/http_server_test_server.hpp"
#include "support/redis_db.hpp"
#include "support/run_sync.hpp"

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
  void SetUp() override;
  // Clients hold I/O objects of the pool's contexts: they are closed, and the work their closing
  // posted has run, before the contexts go.
  void TearDown() override;

  std::shared_ptr<CacheManager> NewCache(std::shared_ptr<common::redis::Client> redis,
                                         common::Nanos probeTimeout = 5s);
  // A cache on a client that is already closed: every Redis call fails.
  std::shared_ptr<CacheManager> BrokenCache();

  // Runs the coroutine made by `f` on the pool's first thread and waits for it.
  template <class F>
  auto Run(F&& f) {
    return quorvex::testing::RunOn(pool_.Context(0), f());
  }

  // ---- Raw access to the stored values ----

  std::string Get(const std::string& key);
  void Set(const std::string& key, const std::string& value);
  // Makes `key` a Redis list, so that GET on it fails with WRONGTYPE.
  void MakeWrongType(const std::string& key);
  std::int64_t TTLSeconds(const std::string& key);
  std::vector<std::string> KeysMatching(const std::string& pattern);

  // ---- Log entries ----

  // Every entry written so far, parsed.
  std::vector<boost::json::object> Entries() const;
  // The entries with message `msg`.
  std::vector<boost::json::object> Logged(std::string_view msg) const;
  // Messages of every entry at warning level or above.
  std::vector<std::string> Problems() const;
  static std::string Field(const boost::json::object& e, std::string_view key);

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

model::ServerStartedEvent ServerRecord(std::string id, std::string name,
                                       std::vector<std::string> urls = {});
model::Tool ToolOf(std::string name, std::string server, std::string description = "");
model::Prompt PromptOf(std::string name, std::string server, std::string description = "");
model::Resource ResourceOf(std::string uri, std::string server, std::string name = "");
model::ResourceTemplate TemplateOf(std::string uriTemplate, std::string server,
                                   std::string name = "");

// "name|server|description" ("uri|server|name" of a resource, "uri template|server|name" of a
// resource template) of every item, sorted: merged lists have no defined order.
template <class T>
std::vector<std::string> Identities(const std::vector<T>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    if constexpr (std::is_same_v<T, model::Resource>) {
      out.push_back(i.URI + "|" + i.ServerName + "|" + i.Name);
    } else if constexpr (std::is_same_v<T, model::ResourceTemplate>) {
      out.push_back(i.URITemplate + "|" + i.ServerName + "|" + i.Name);
    } else {
      out.push_back(i.Name + "|" + i.ServerName + "|" + i.Description);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quorvex::proxy::service::testing
