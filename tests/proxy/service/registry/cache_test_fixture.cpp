/*
 * Gives each registry cache test a running I/O pool, a Redis client on its own database, and a
 * cache wired to a hand-moved clock and a captured log. SetUp builds these in dependency order and
 * TearDown takes them down in reverse, coping with a SetUp that stopped halfway. The key helpers
 * go straight to Redis through `Run`, bypassing the cache, so a test can check or spoil what is
 * stored. The log helpers all parse the text of the one shared sink, and the free functions at the
 * end build minimal records.
 */
#include "cache_test_fixture.hpp"

#include <boost/json/parse.hpp>
#include <sstream>

#include "common/json/json.hpp"
#include "support/test_env.hpp"

namespace quorvex::proxy::service::testing {

void CacheTest::SetUp() {
  quorvex::testing::WarmStackTraces();
  target_ = quorvex::testing::AcquireRedisDatabase();
  // FAIL returns from SetUp, but gtest still calls TearDown, which recognises this case by the
  // same empty address.
  if (target_.address.empty()) FAIL() << quorvex::testing::kNoTestRedis;
  pool_.Start();
  cfg_.Address = target_.address;
  cfg_.Database = target_.database;
  auto c = common::redis::Client::New(cfg_);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  redis_ = *c;
  cache_ = NewCache(redis_);
}

void CacheTest::TearDown() {
  if (target_.address.empty()) return;  // failed before the pool started
  cache_.reset();
  // Null when creating the client failed in SetUp, after the pool had already started.
  if (redis_) redis_->Close();
  // Clients that a test closed itself, such as the one from `BrokenCache`, are closed a second
  // time here.
  for (auto& c : others_) c->Close();
  redis_.reset();
  others_.clear();
  quorvex::testing::Drain(pool_);
  pool_.Stop();
}

std::shared_ptr<CacheManager> CacheTest::NewCache(std::shared_ptr<common::redis::Client> redis,
                                                  common::Nanos probeTimeout) {
  CacheOptions opts;
  // Captures the shared pointer by value, so the clock lives as long as the cache's options need
  // it, and a later `Advance` is seen at once.
  opts.Now = [clock = clock_] { return clock->Now(); };
  opts.ProbeTimeout = probeTimeout;
  return NewCacheManager(std::move(redis), quorvex::testing::CaptureLogger(sink_), opts);
}

std::shared_ptr<CacheManager> CacheTest::BrokenCache() {
  auto c = *common::redis::Client::New(cfg_);
  c->Close();
  others_.push_back(c);
  return NewCache(c);
}

std::string CacheTest::Get(const std::string& key) {
  return Run([&]() -> asio::awaitable<std::string> {
    auto v = co_await redis_->Get(bg_, key);
    // Any failed read gives "<missing>", so a key of the wrong type looks the same as an absent
    // one.
    co_return v.ok() ? *v : std::string("<missing>");
  });
}

void CacheTest::Set(const std::string& key, const std::string& value) {
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await redis_->Set(bg_, key, value));
  });
}

void CacheTest::MakeWrongType(const std::string& key) {
  Run([&]() -> asio::awaitable<void> {
    (void)co_await redis_->Del(bg_, {key});
    // RPUSH on an existing string would itself fail with WRONGTYPE, which is why the key is
    // deleted first.
    auto r = co_await redis_->Do(bg_, {"RPUSH", key, "x"});
    EXPECT_TRUE(r.ok());
  });
}

std::int64_t CacheTest::TTLSeconds(const std::string& key) {
  return Run([&]() -> asio::awaitable<std::int64_t> {
    auto r = co_await redis_->Do(bg_, {"TTL", key});
    // Redis answers -1 for a key without expiry and -2 for a missing key, so -100 can only mean
    // that the command failed.
    co_return r.ok() ? r->Int() : -100;
  });
}

std::vector<std::string> CacheTest::KeysMatching(const std::string& pattern) {
  return Run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto r = co_await redis_->Keys(bg_, pattern);
    auto keys = r.ok() ? *r : std::vector<std::string>{};
    // KEYS returns names in no defined order; sorting lets tests compare whole lists.
    std::sort(keys.begin(), keys.end());
    co_return keys;
  });
}

std::vector<boost::json::object> CacheTest::Entries() const {
  std::vector<boost::json::object> out;
  std::istringstream in(sink_->Text());
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    out.push_back(boost::json::parse(line).as_object());
  }
  return out;
}

std::vector<boost::json::object> CacheTest::Logged(std::string_view msg) const {
  std::vector<boost::json::object> out;
  for (auto& e : Entries()) {
    // Moving is fine because `Entries` parses the sink afresh on each call and the vector here is
    // a temporary.
    if (e.at("msg").as_string() == msg) out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> CacheTest::Problems() const {
  std::vector<std::string> out;
  for (const auto& e : Entries()) {
    auto level = e.at("level").as_string();
    if (level != "debug" && level != "info") out.emplace_back(e.at("msg").as_string());
  }
  return out;
}

std::string CacheTest::Field(const boost::json::object& e, std::string_view key) {
  auto* v = e.if_contains(key);
  if (!v) return "<absent>";
  // Strings come back without quotes, other values as JSON text: the number 7 gives "7".
  return v->is_string() ? std::string(v->as_string()) : common::json::Marshal(*v);
}

model::ServerStartedEvent ServerRecord(std::string id, std::string name,
                                       std::vector<std::string> urls) {
  model::ServerStartedEvent s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.IsAvailable = true;
  // The manual clock starts at this same time, so the heartbeat has age zero until a test advances
  // the clock.
  s.LastHeartbeat = FixedTime();
  s.EndpointURLs = std::move(urls);
  return s;
}

model::Tool ToolOf(std::string name, std::string server, std::string description) {
  model::Tool t;
  t.Name = std::move(name);
  t.ServerName = std::move(server);
  t.Description = std::move(description);
  return t;
}

model::Prompt PromptOf(std::string name, std::string server, std::string description) {
  model::Prompt p;
  p.Name = std::move(name);
  p.ServerName = std::move(server);
  p.Description = std::move(description);
  return p;
}

model::Resource ResourceOf(std::string uri, std::string server, std::string name) {
  model::Resource r;
  r.URI = std::move(uri);
  r.ServerName = std::move(server);
  r.Name = std::move(name);
  return r;
}

model::ResourceTemplate TemplateOf(std::string uriTemplate, std::string server, std::string name) {
  model::ResourceTemplate t;
  t.URITemplate = std::move(uriTemplate);
  t.ServerName = std::move(server);
  t.Name = std::move(name);
  return t;
}

}  // namespace quorvex::proxy::service::testing
