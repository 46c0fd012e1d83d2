// The lifecycle event handlers and the grace period of a stopped server, called directly against
// the registry cache on the test redis-server and demo MCP servers; the removal that the grace
// period ends with; and the cache cleanup loop.
#include <gmock/gmock.h>

#include <csignal>

#include "lifecycle_test_fixture.hpp"
#include "support/http_test_server.hpp"

namespace quorvex::proxy::service::testing {
namespace {

using devstack::AnswerMode;
using model::ServerStartedEvent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Strings = std::vector<std::string>;

const Strings kDemoTools = {"echo", "add", "slow", "secret_check", "ask"};

common::vault::SecretTemplate TemplateNamed(std::string name) {
  common::vault::SecretTemplate t;
  t.Name = std::move(name);
  return t;
}

Strings SortedToolNames(const std::vector<model::Tool>& tools, const std::string& server) {
  auto names = ToolNames(tools, server);
  std::sort(names.begin(), names.end());
  return names;
}

Strings Sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---- Start events ----

TEST_F(LifecycleTest, StartEventReplacesACachedServerAndMergesItsEndpoints) {
  auto& demo = StartDemo("alpha", AnswerMode::JSON);
  Service();
  const std::string u1 = "http://127.0.0.1:1", u2 = demo.URL(), u3 = "http://127.0.0.1:2";
  auto cached = ServerRecord("alpha-old", "alpha", {u1, u2});
  cached.Groups = {"old-group"};
  cached.RequiresSecrets = true;
  StoreServers({ServerRecord("beta-1", "beta"), cached});

  // The event lists at its own first URL (the demo server); empty URLs never reach the record.
  auto event = ServerRecord("alpha-new", "alpha", {u2, "", u3});
  event.LastHeartbeat = FixedTime() + 1h;
  event.Adapters = Strings{"demo"};
  ASSERT_FALSE(Started(event));

  auto servers = CachedServers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].Name, "beta");
  auto want = event;
  want.EndpointURLs = {u1, u2, u3};
  EXPECT_EQ(common::json::Marshal(model::ToJson(servers[1])),
            common::json::Marshal(model::ToJson(want)));
  EXPECT_EQ(Get("proxy:servers:alpha"), common::json::Marshal(model::ToJson(want)));

  auto logged = Logged("Updated existing server in cache");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(Field(logged[0], "server_name"), "alpha");
  EXPECT_EQ(Field(logged[0], "endpoint_count"), "3");
  EXPECT_EQ(SortedToolNames(CachedTools(), "alpha"), Sorted(kDemoTools));
  EXPECT_THAT(Problems(), IsEmpty());
}

// A server restarted on the same endpoint is another instance: the probes its predecessor failed
// must not count against it.
TEST_F(LifecycleTest, StartEventClearsTheFailedProbesOfTheInstanceBefore) {
  Service();
  auto server = ServerRecord("srv-1", "restarted", {"http://127.0.0.1:1"});
  server.LastHeartbeat = clock_->Now() - 1h;
  StoreServers({server});
  // The instance before failed its probes for eleven minutes, past the grace period.
  Set("proxy:health_failure:restarted", common::FormatRFC3339Local(clock_->Now() - 11min));

  // Started again on the same endpoint; its first probe fails (it is still starting).
  ASSERT_FALSE(Started(server));
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CleanupStaleServers(bg_, 5min));
  });
  EXPECT_TRUE(Cached("restarted").has_value());
  EXPECT_TRUE(Logged("Removing stale server from cache - grace period expired").empty());
  // Its own first failure is what counts from now on.
  EXPECT_EQ(Get("proxy:health_failure:restarted"), common::FormatRFC3339Local(clock_->Now()));
}

TEST_F(LifecycleTest, StartEventAppendsANewServerAndCachesItsTemplateOnlyWhenSecretsAreRequired) {
  struct Case {
    const char* name;
    bool requiresSecrets;
    bool withTemplate;
    std::string wantTemplate;  // name of the stored template
  } cases[] = {
      {"template stored", true, true, "new"},
      {"no template: the old one stays", true, false, "old"},
      {"secrets not required: the old one stays", false, true, "old"},
  };
  Service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run([&]() -> asio::awaitable<void> {
      (void)co_await redis_->Do(bg_, {"FLUSHDB"});
      CO_ASSERT_NO_ERROR(co_await cache_->CacheTemplate(bg_, "gamma-1", TemplateNamed("old")));
    });
    StoreServers({ServerRecord("beta-1", "beta")});

    // Unavailable, so nothing is listed from its (unreachable) endpoints.
    auto event = ServerRecord("gamma-1", "gamma", {"http://127.0.0.1:1", "http://127.0.0.1:1"});
    event.IsAvailable = false;
    event.RequiresSecrets = c.requiresSecrets;
    if (c.withTemplate) event.SecretTemplate = TemplateNamed("new");
    ASSERT_FALSE(Started(event));

    auto servers = CachedServers();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[1].Name, "gamma");
    // Appended as received: its URLs are not merged with anything.
    EXPECT_EQ(servers[1].EndpointURLs, event.EndpointURLs);
    auto stored = Run([&] { return cache_->Template(bg_, "gamma-1"); });
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Name, c.wantTemplate);
  }
  auto logged = Logged("Added new server to cache");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(Field(logged[0], "endpoint_count"), "2");
}

TEST_F(LifecycleTest, StartEventOfAnUnavailableServerRemovesItsSharedItems) {
  Service();
  StoreServers({ServerRecord("alpha-1", "alpha"), ServerRecord("beta-1", "beta")});
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(
        co_await cache_->CacheToolList(bg_, {ToolOf("t", "alpha"), ToolOf("t", "beta")}));
    CO_ASSERT_NO_ERROR(
        co_await cache_->CachePromptList(bg_, {PromptOf("p", "alpha"), PromptOf("p", "beta")}));
    CO_ASSERT_NO_ERROR(co_await cache_->CacheResourceList(
        bg_, {ResourceOf("r", "alpha"), ResourceOf("r", "beta")}));
  });

  auto event = ServerRecord("alpha-1", "alpha", {"http://127.0.0.1:1"});
  event.IsAvailable = false;
  ASSERT_FALSE(Started(event));

  EXPECT_FALSE(Cached("alpha")->IsAvailable);
  EXPECT_THAT(Identities(CachedTools()), ElementsAre("t|beta|"));
  auto prompts = Run([&] { return cache_->Prompts(bg_); });
  auto resources = Run([&] { return cache_->Resources(bg_); });
  EXPECT_THAT(Identities(prompts.value_or(std::vector<model::Prompt>{})), ElementsAre("p|beta|"));
  EXPECT_THAT(Identities(resources.value_or(std::vector<model::Resource>{})),
              ElementsAre("r|beta|"));
}

// A start event handled while the subscription stops: its refreshes are cut short, so it must
// not be acknowledged as done. It reports the cancellation and the items cached for the server
// stay as they were (a failed listing is no empty list).
TEST_F(LifecycleTest, StartEventCutShortIsAnErrorAndKeepsTheCachedItems) {
  auto& demo = StartDemo("alpha", AnswerMode::JSON, "a_");
  Service();
  StoreServers({ServerRecord("alpha-1", "alpha", {demo.URL()})});
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CacheToolList(bg_, {ToolOf("t", "alpha")}));
  });
  auto [ctx, cancel] = bg_.WithCancel();
  cancel();
  auto err = Run([&]() -> asio::awaitable<Error> {
    co_return co_await service_->handleMcpServerStarted(
        ctx, StartMessage(Upstream("alpha", {demo.URL()})));
  });
  EXPECT_TRUE(common::Is(err, common::ErrCanceled)) << err.Message();
  EXPECT_EQ(Logged("Server start event interrupted, leaving it pending").size(), 1u);
  // The entry itself is stored whatever happens to the refreshes.
  EXPECT_EQ(Cached("alpha")->ID, "srv-alpha");
  EXPECT_THAT(Identities(CachedTools()), ElementsAre("t|alpha|"));
}

TEST_F(LifecycleTest, UndecodableStartEventIsAnErrorAndChangesNothing) {
  Service();
  StoreServers({ServerRecord("beta-1", "beta")});
  const std::string before = Get("proxy:servers:list");
  for (const char* payload : {"not json", R"({"server": 5})", R"({"server": {"name": 7}})"}) {
    SCOPED_TRACE(payload);
    EXPECT_TRUE(Started(Envelope(payload)));
  }
  EXPECT_EQ(Get("proxy:servers:list"), before);
  EXPECT_EQ(Logged("Failed to unmarshal message payload").size(), 3u);
  EXPECT_THAT(Logged("Handling server start event"), IsEmpty());
}

TEST_F(LifecycleTest, ConcurrentStartEventsAreAllKept) {
  Service();
  StoreServers({});
  constexpr int kEvents = 12;
  std::vector<std::future<Error>> done;
  for (int i = 0; i < kEvents; ++i) {
    auto event = ServerRecord("id-" + std::to_string(i), "s" + std::to_string(i));
    event.IsAvailable = false;
    // Spread over both I/O threads, so the handlers truly run at once.
    done.push_back(asio::co_spawn(
        pool_.Context(i % 2),
        [this, m = StartMessage(event)]() -> asio::awaitable<Error> {
          co_return co_await service_->handleMcpServerStarted(bg_, m);
        },
        asio::use_future));
  }
  for (auto& f : done) EXPECT_FALSE(f.get());

  Strings names;
  for (const auto& s : CachedServers()) names.push_back(s.Name);
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    const std::string name = "s" + std::to_string(i);
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    EXPECT_NE(Get("proxy:servers:" + name), "<missing>") << name;
  }
}

// ---- Stop events and the grace period ----

class StopEventTest : public LifecycleTest {
 protected:
  // Server `name` (id `id`) with a secret template, an item of each kind in the shared lists and
  // in user u1's lists, beside the same for server "beta" when `withNeighbour`.
  void SeedServer(const std::string& id, const std::string& name, bool withNeighbour,
                  Strings urls = {}) {
    std::vector<ServerStartedEvent> servers{ServerRecord(id, name, std::move(urls))};
    Strings owners{name};
    if (withNeighbour) {
      servers.push_back(ServerRecord("beta-1", "beta"));
      owners.push_back("beta");
    }
    StoreServers(servers);
    Run([&]() -> asio::awaitable<void> {
      std::vector<model::Tool> tools;
      std::vector<model::Prompt> prompts;
      std::vector<model::Resource> resources;
      std::vector<model::ResourceTemplate> templates;
      for (const auto& o : owners) {
        tools.push_back(ToolOf("t-" + o, o));
        prompts.push_back(PromptOf("p", o));
        resources.push_back(ResourceOf("r-" + o, o));
        templates.push_back(TemplateOf("r-" + o + "/{id}", o));
      }
      CO_ASSERT_NO_ERROR(co_await cache_->CacheToolList(bg_, tools));
      CO_ASSERT_NO_ERROR(co_await cache_->CachePromptList(bg_, prompts));
      CO_ASSERT_NO_ERROR(co_await cache_->CacheResourceList(bg_, resources));
      CO_ASSERT_NO_ERROR(co_await cache_->CacheUserTools(bg_, "u1", tools));
      CO_ASSERT_NO_ERROR(co_await cache_->CacheUserPrompts(bg_, "u1", prompts));
      CO_ASSERT_NO_ERROR(co_await cache_->CacheUserResources(bg_, "u1", resources));
      CO_ASSERT_NO_ERROR(co_await cache_->CacheResourceTemplateList(bg_, templates));
      CO_ASSERT_NO_ERROR(co_await cache_->CacheUserResourceTemplates(bg_, "u1", templates));
      for (const auto& s : servers) {
        CO_ASSERT_NO_ERROR(co_await cache_->CacheTemplate(bg_, s.ID, TemplateNamed(s.Name)));
      }
    });
  }

  // Server names of the items in every item list, shared and per user, by key.
  std::map<std::string, Strings> ItemOwners() {
    std::map<std::string, Strings> out;
    for (const auto* key :
         {"proxy:tools:list", "proxy:prompts:list", "proxy:resources:list",
          "proxy:resource_templates:list", "proxy:user_tools:u1", "proxy:user_prompts:u1",
          "proxy:user_resources:u1", "proxy:user_resource_templates:u1"}) {
      auto v = common::json::Parse(Get(key));
      Strings owners;
      if (v.ok() && v->is_array()) {
        for (const auto& item : v->as_array()) {
          owners.emplace_back(item.as_object().at("server_name").as_string());
        }
      }
      out[key] = Sorted(owners);
    }
    return out;
  }
};

TEST_F(StopEventTest, StoppedServerIsMarkedAtOnceAndRemovedWithEverythingAfterTheGracePeriod) {
  // Alone is the case where removing by the list would find nothing to remove.
  for (bool withNeighbour : {false, true}) {
    SCOPED_TRACE(withNeighbour ? "with a neighbour" : "the only server");
    Run([&]() -> asio::awaitable<void> { (void)co_await redis_->Do(bg_, {"FLUSHDB"}); });
    Service(300ms);
    SeedServer("alpha-1", "alpha", withNeighbour);
    const auto before = std::chrono::system_clock::now();
    const auto removals = Logged("Cascade deleted items for removed server").size();

    ASSERT_FALSE(Stopped(StopMessage("alpha-1", "alpha")));
    auto marked = Cached("alpha");
    ASSERT_TRUE(marked.has_value());
    EXPECT_FALSE(marked->IsAvailable);
    ASSERT_TRUE(marked->LastHeartbeat.has_value());
    EXPECT_GE(*marked->LastHeartbeat, before);
    EXPECT_FALSE(Run([&] { return cache_->Server(bg_, "alpha"); })->IsAvailable);

    ASSERT_TRUE(Eventually(
        [&] { return Logged("Cascade deleted items for removed server").size() > removals; }));
    const Strings rest = withNeighbour ? Strings{"beta"} : Strings{};
    Strings names;
    for (const auto& s : CachedServers()) names.push_back(s.Name);
    EXPECT_EQ(names, rest);
    EXPECT_EQ(Get("proxy:servers:alpha"), "<missing>");
    EXPECT_EQ(Get("proxy:templates:alpha-1"), "<missing>");
    for (const auto& [key, owners] : ItemOwners()) EXPECT_EQ(owners, rest) << key;
    if (withNeighbour) {
      EXPECT_NE(Get("proxy:servers:beta"), "<missing>");
      EXPECT_NE(Get("proxy:templates:beta-1"), "<missing>");
    }
    EXPECT_THAT(Problems(), IsEmpty());
    Run([&] { return service_->StopBackgroundTasks(); });
  }
}

TEST_F(StopEventTest, StopForAnotherIDChangesNothingAndRemovesNothingLater) {
  Service(100ms);
  // Already unavailable: a grace task, had one started, would remove it.
  SeedServer("alpha-1", "alpha", false);
  auto cached = *Cached("alpha");
  cached.IsAvailable = false;
  StoreServers({cached});
  const std::string before = Get("proxy:servers:list");

  ASSERT_FALSE(Stopped(StopMessage("alpha-2", "alpha")));
  auto details = Logged("Server stop details");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(Field(details[0], "server_name"), "alpha");
  EXPECT_NE(Field(details[0], "stopped_at"), "<absent>");

  std::this_thread::sleep_for(500ms);  // five grace periods
  EXPECT_EQ(Get("proxy:servers:list"), before);
  EXPECT_NE(Get("proxy:servers:alpha"), "<missing>");
  EXPECT_THAT(ItemOwners()["proxy:tools:list"], ElementsAre("alpha"));
}

TEST_F(StopEventTest, ServerStartedAgainWithinTheGracePeriodKeepsItsEntryAndItems) {
  auto& demo = StartDemo("alpha", AnswerMode::SSE);
  Service(400ms);
  auto server = ServerRecord("alpha-1", "alpha", {demo.URL()});
  StoreServers({server});
  ASSERT_FALSE(Started(server));
  ASSERT_EQ(SortedToolNames(CachedTools(), "alpha"), Sorted(kDemoTools));

  ASSERT_FALSE(Stopped(StopMessage("alpha-1", "alpha")));
  EXPECT_FALSE(Cached("alpha")->IsAvailable);
  ASSERT_FALSE(Started(server));

  ASSERT_TRUE(Eventually([&] { return !Logged("Stopped server is back, keeping it").empty(); }));
  auto kept = Cached("alpha");
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->IsAvailable);
  EXPECT_NE(Get("proxy:servers:alpha"), "<missing>");
  EXPECT_EQ(SortedToolNames(CachedTools(), "alpha"), Sorted(kDemoTools));
  EXPECT_THAT(Logged("Cascade deleted items for removed server"), IsEmpty());
}

TEST_F(StopEventTest, UndecodableStopEventIsHandledAsAnEmptyRecord) {
  Service(5min);
  StoreServers({ServerRecord("", ""), ServerRecord("alpha-1", "alpha")});
  EXPECT_FALSE(Stopped(Envelope("not json")));

  EXPECT_EQ(Logged("Could not unmarshal stop event details").size(), 1u);
  EXPECT_THAT(Logged("Server stop details"), IsEmpty());
  auto servers = CachedServers();
  ASSERT_EQ(servers.size(), 2u);
  // Only a server whose name and ID are both empty matches the empty record.
  EXPECT_FALSE(servers[0].IsAvailable);
  EXPECT_TRUE(servers[1].IsAvailable);
}

// The removal steps refuse to touch a server that is listed again, whichever way the list got it.
TEST_F(StopEventTest, RemovalOfAnUnlistedServerStopsOnceItIsListedAgain) {
  SeedServer("alpha-1", "alpha", true);
  const auto owners = ItemOwners();
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(common::Is(co_await cache_->RemoveUnlistedTemplate(bg_, "alpha", "alpha-1"),
                           ErrServerRelisted));
    EXPECT_TRUE(common::Is(co_await cache_->RemoveUnlistedServer(bg_, "alpha"), ErrServerRelisted));
  });
  EXPECT_NE(Get("proxy:servers:alpha"), "<missing>");
  EXPECT_NE(Get("proxy:templates:alpha-1"), "<missing>");
  EXPECT_EQ(ItemOwners(), owners);

  // Once out of the list (even leaving it empty) everything of it goes.
  StoreServers({});
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->RemoveUnlistedTemplate(bg_, "alpha", "alpha-1"));
    CO_ASSERT_NO_ERROR(co_await cache_->RemoveUnlistedServer(bg_, "alpha"));
  });
  EXPECT_EQ(Get("proxy:servers:alpha"), "<missing>");
  EXPECT_EQ(Get("proxy:templates:alpha-1"), "<missing>");
  for (const auto& [key, o] : ItemOwners()) EXPECT_THAT(o, ElementsAre("beta")) << key;
}

// ---- The cache cleanup loop ----

TEST_F(LifecycleTest, CleanupLoopRunsTheStaleServerPassOnEveryTickUntilStopped) {
  struct Case {
    const char* name;
    common::Nanos interval;  // the default of the test options is 50 ms
    bool bySignal;
  } cases[] = {
      {"stopped by the service", 50ms, false},
      {"negative interval, stopped by SIGTERM", -1s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run([&]() -> asio::awaitable<void> { (void)co_await redis_->Do(bg_, {"FLUSHDB"}); });
    Service();
    // Learned from events, its heartbeat long past the cutoff, nothing listening at its URL.
    auto stale = ServerRecord("stale-1", "stale", {"http://127.0.0.1:1"});
    stale.LastHeartbeat = FixedTime() - 1h;
    StoreServers({stale});
    const std::string mark = "proxy:health_failure:stale";
    const auto stops = Logged("Stopping cache cleanup routine").size();

    config::Monitoring monitoring{c.interval, 10min};
    auto loop =
        asio::co_spawn(pool_.Context(1), service_->StartCacheCleanup(monitoring), asio::use_future);
    // A failed probe writes the failure mark; removed by hand, the next tick writes it again.
    ASSERT_TRUE(Eventually([&] { return Get(mark) != "<missing>"; }));
    Run([&]() -> asio::awaitable<void> { (void)co_await redis_->Del(bg_, {mark}); });
    ASSERT_TRUE(Eventually([&] { return Get(mark) != "<missing>"; }));

    if (c.bySignal) {
      // The loop's signal set is in place: it was made before the first tick.
      std::raise(SIGTERM);
    } else {
      Run([&] { return service_->StopBackgroundTasks(); });
    }
    ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
    loop.get();
    EXPECT_EQ(Logged("Stopping cache cleanup routine").size(), stops + 1);
    EXPECT_EQ(Logged("Cache cleanup interval is not positive, using the default").size(),
              c.bySignal ? 1u : 0u);
    Run([&] { return service_->StopBackgroundTasks(); });
  }
}

// Stopping the service ends a cleanup pass under way at once, not after probing every server
// (each probe may take its whole time limit): the probe cut short leaves no failure mark.
TEST_F(LifecycleTest, StoppingEndsACleanupPassUnderWay) {
  quorvex::testing::TestGate held;
  quorvex::testing::HttpTestServer upstream(
      [&](quorvex::testing::TestExchange& x) -> asio::awaitable<void> {
        co_await x.Wait(held);
        co_await x.Write(quorvex::testing::RawResponse(503, {}, "{}"));
      });
  cache_ = NewCache(redis_, 60s);
  items_ = std::make_shared<ItemManager>(cache_, Log());
  Service();
  std::vector<model::ServerStartedEvent> stale;
  for (const char* name : {"one", "two", "three"}) {
    auto s = ServerRecord(std::string(name) + "-1", name, {upstream.URL()});
    s.LastHeartbeat = FixedTime() - 1h;
    stale.push_back(s);
  }
  StoreServers(stale);

  auto loop = asio::co_spawn(pool_.Context(1), service_->StartCacheCleanup({50ms, 10min}),
                             asio::use_future);
  ASSERT_TRUE(Eventually([&] { return upstream.Received().size() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  Run([&] { return service_->StopBackgroundTasks(); });
  // Far below the probe's own 60-second limit (three of them without the stop).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  loop.get();
  held.Open();
  EXPECT_EQ(upstream.Received().size(), 1u);
  EXPECT_THAT(KeysMatching("proxy:health_failure:*"), IsEmpty());
  EXPECT_EQ(CachedServers().size(), 3u);
}

}  // namespace
}  // namespace quorvex::proxy::service::testing
