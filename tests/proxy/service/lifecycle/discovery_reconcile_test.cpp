// The start-up reconciliation of the cached registry with Consul, against the Consul stand-in,
// demo MCP servers and the test redis-server.
#include <gmock/gmock.h>

#include <boost/json/array.hpp>

#include "lifecycle_test_fixture.hpp"
#include "proxy/service/service.hpp"

namespace quorvex::proxy::service::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace json = boost::json;
using devstack::AnswerMode;

class ReconcileTest : public DiscoveryTest {
 protected:
  // Making a client does not contact the agent: the test with Consul down gets a client for a dead
  // port here and sees the failure only when the catalog is queried.
  std::shared_ptr<common::consul::Client> ConsulAt(const std::string& address) {
    common::consul::ClientConfig c;
    c.Address = address;
    c.Timeout = 5s;
    return *common::consul::NewClient(c);
  }

  // A platform instance of `name` at 127.0.0.1:`port`, as the execution platform registers it.
  void RegisterPlatformServer(const std::string& name, const std::string& id, int port) {
    // The group given here comes back as the one-element list `Groups` on the cached record.
    Stack().RegisterMCPServer({.Name = name, .ServerID = id, .Port = port, .Groups = "dev"});
  }

  // Blocks until construction, including the start-up pass, has finished, so callers can assert
  // right away and the lambda can capture by reference. A null `cache` means the fixture's own.
  std::shared_ptr<ProxyService> Reconcile(std::shared_ptr<common::consul::Client> consul,
                                          std::shared_ptr<CacheManager> cache = nullptr) {
    if (!cache) cache = cache_;
    return Run([&]() { return NewProxyService(bg_, Log(), nullptr, consul, cache); });
  }

  // `platform` decides the record's fate at start-up: true marks it as Consul's to confirm or
  // drop, false as learned from an event and kept.
  static model::ServerStartedEvent Record(std::string id, std::string name, std::string url,
                                          bool platform) {
    auto s = ServerRecord(std::move(id), std::move(name), {std::move(url)});
    s.IsQuorvexInstance = platform;
    return s;
  }

  // Keeps list order and duplicates, so comparisons on the result check the order of the servers
  // too.
  std::vector<std::string> Names(const std::vector<model::ServerStartedEvent>& servers) {
    std::vector<std::string> out;
    for (const auto& s : servers) out.push_back(s.Name);
    return out;
  }
};

// The cached list goes from old-toolbox, srv-retired, srv-keyed to srv-toolbox, srv-keyed:
// Consul's servers come first and the event server follows.
TEST_F(ReconcileTest, PlatformServersAreReplacedByConsulsAndEventServersFollow) {
  // The two answer modes take discovery through both plain JSON and event-stream answers, and the
  // prefixes keep the servers' tool names apart.
  auto& toolbox = StartDemo("toolbox", AnswerMode::JSON, "tb_");
  auto& keyed = StartDemo("keyed", AnswerMode::SSE, "k_");
  RegisterPlatformServer("toolbox", "srv-toolbox", toolbox.Port());

  const auto eventServer = Record("srv-keyed", "keyed", keyed.URL(), false);
  // The stale toolbox shares its name with Consul's server but has another ID and port, so the
  // checks below can tell which record survived.
  StoreServers({Record("old-toolbox", "toolbox", "http://127.0.0.1:1", true),
                Record("srv-retired", "retired", "http://127.0.0.1:1", true), eventServer});
  // One outdated tool per server: neither may be left once discovery has replaced the list.
  Set("proxy:tools:list",
      R"([{"name":"stale_tool","server_name":"toolbox"},{"name":"k_old","server_name":"keyed"}])");
  // The user's only tool belongs to a replaced server, so the cleaned list ends up as "[]" and the
  // key itself stays.
  Set("proxy:user_tools:user-1", R"([{"name":"u_tool","server_name":"toolbox"}])");
  // Template keys carry the server ID, not the name, so this one must go even though a server
  // named toolbox remains.
  Set("proxy:templates:old-toolbox", R"({"secrets":[]})");
  Set("proxy:templates:srv-keyed", R"({"secrets":[]})");

  auto service = Reconcile(ConsulAt(Stack().ConsulURL()));

  auto servers = CachedServers();
  ASSERT_THAT(Names(servers), ElementsAre("toolbox", "keyed"));
  EXPECT_EQ(servers[0].ID, "srv-toolbox");
  EXPECT_TRUE(servers[0].IsQuorvexInstance);
  EXPECT_THAT(servers[0].Groups, ElementsAre("dev"));
  EXPECT_THAT(servers[0].EndpointURLs,
              ElementsAre("http://127.0.0.1:" + std::to_string(toolbox.Port())));
  // Comparing the marshalled JSON checks all serialized fields at once: the event record must pass
  // through unchanged.
  EXPECT_EQ(common::json::Marshal(model::ToJson(servers[1])),
            common::json::Marshal(model::ToJson(eventServer)));
  EXPECT_EQ(Get("proxy:servers:toolbox"), common::json::Marshal(model::ToJson(servers[0])));

  // The stale platform servers went with everything that hung off them.
  EXPECT_EQ(Get("proxy:servers:retired"), "<missing>");
  EXPECT_EQ(Get("proxy:templates:old-toolbox"), "<missing>");
  EXPECT_EQ(Get("proxy:user_tools:user-1"), "[]");
  EXPECT_EQ(Get("proxy:templates:srv-keyed"), R"({"secrets":[]})");

  // Discovery ran over the resulting servers, all three kinds.
  auto tools = CachedTools();
  EXPECT_THAT(ToolNames(tools, "toolbox"),
              ElementsAre("tb_echo", "tb_add", "tb_slow", "tb_secret_check", "tb_ask"));
  EXPECT_THAT(ToolNames(tools, "keyed"),
              ElementsAre("k_echo", "k_add", "k_slow", "k_secret_check", "k_ask"));
  EXPECT_EQ(ToolNames(tools, "retired"), std::vector<std::string>{});
  auto prompts = Run([&]() { return cache_->Prompts(bg_); });
  ASSERT_TRUE(prompts.has_value());
  EXPECT_EQ(prompts->size(), 4u);
  auto resources = Run([&]() { return cache_->Resources(bg_); });
  ASSERT_TRUE(resources.has_value());
  EXPECT_EQ(resources->front().URI, "demo://toolbox/readme");
  EXPECT_THAT(Problems(), IsEmpty());

  // The service is built over the same Consul.
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->Items());
  auto urls = Run([&]() { return service->ConsulDiscovery()->HealthyInstances(bg_, "toolbox"); });
  ASSERT_TRUE(urls.ok()) << urls.error().Message();
  EXPECT_EQ(*urls, servers[0].EndpointURLs);
}

TEST_F(ReconcileTest, ConsulDownKeepsOnlyEventServersAndStillDiscovers) {
  auto& keyed = StartDemo("keyed", AnswerMode::JSON, "k_");
  // The platform record cannot be confirmed while Consul is unreachable, so it is dropped rather
  // than kept.
  StoreServers({Record("srv-toolbox", "toolbox", "http://127.0.0.1:1", true),
                Record("srv-keyed", "keyed", keyed.URL(), false)});
  Set("proxy:templates:srv-toolbox", R"({"secrets":[]})");

  auto service = Reconcile(ConsulAt("127.0.0.1:1"));

  ASSERT_TRUE(service);
  EXPECT_THAT(Names(CachedServers()), ElementsAre("keyed"));
  EXPECT_EQ(Get("proxy:templates:srv-toolbox"), "<missing>");
  auto tools = CachedTools();
  EXPECT_THAT(ToolNames(tools, "keyed"),
              ElementsAre("k_echo", "k_add", "k_slow", "k_secret_check", "k_ask"));
  // Five in total, all of them keyed's, so nothing was stored for the dropped server.
  EXPECT_EQ(tools.size(), 5u);
  EXPECT_THAT(Problems(), ElementsAre("failed to discover servers from Consul"));
  auto entry = Logged("failed to discover servers from Consul").at(0);
  EXPECT_EQ(Field(entry, "level"), "error");
  // Only the prefix is fixed; the rest is the text of the underlying connection error.
  EXPECT_THAT(Field(entry, "error"), StartsWith("failed to query Consul catalog: "));
}

TEST_F(ReconcileTest, NothingAnywhereStoresAnEmptyListAndDiscoversNothing) {
  auto service = Reconcile(ConsulAt(Stack().ConsulURL()));

  ASSERT_TRUE(service);
  // The server list is written even when empty, while the item keys below stay absent because
  // there was no server to ask.
  EXPECT_EQ(Get("proxy:servers:list"), "[]");
  EXPECT_EQ(Get("proxy:tools:list"), "<missing>");
  EXPECT_EQ(Get("proxy:prompts:list"), "<missing>");
  EXPECT_EQ(Get("proxy:resources:list"), "<missing>");
  EXPECT_THAT(Problems(), IsEmpty());
}

TEST_F(ReconcileTest, EventServerWithAConsulServersNameIsKeptAfterIt) {
  auto& demo = StartDemo("dup", AnswerMode::JSON);
  RegisterPlatformServer("dup", "consul-dup", demo.Port());
  // Same name as Consul's server but a different ID: the merge does not treat the two as
  // duplicates.
  const auto eventServer = Record("event-dup", "dup", demo.URL(), false);
  StoreServers({eventServer});

  Reconcile(ConsulAt(Stack().ConsulURL()));

  auto servers = CachedServers();
  ASSERT_THAT(Names(servers), ElementsAre("dup", "dup"));
  EXPECT_EQ(servers[0].ID, "consul-dup");
  EXPECT_EQ(servers[1].ID, "event-dup");
  // The per-server key is written in list order, so the kept record is the one found by name.
  auto byName = Run([&]() { return cache_->Server(bg_, "dup"); });
  ASSERT_TRUE(byName.has_value());
  EXPECT_EQ(byName->ID, "event-dup");
}

TEST_F(ReconcileTest, RedisFailuresAreLoggedAndTheServiceIsStillBuilt) {
  auto& demo = StartDemo("toolbox", AnswerMode::JSON);
  RegisterPlatformServer("toolbox", "srv-toolbox", demo.Port());

  auto service = Reconcile(ConsulAt(Stack().ConsulURL()), BrokenCache());

  ASSERT_TRUE(service);
  auto problems = Problems();
  // Checked with Contains because other problems may be logged as well, and their order is not
  // part of the test.
  for (const char* msg :
       {"failed to update server cache during reconciliation", "Initial tool discovery failed",
        "Initial prompt discovery failed", "Initial resource discovery failed",
        "Initial resource template discovery failed"}) {
    EXPECT_THAT(problems, ::testing::Contains(msg));
  }
  // The prefix shows that tool discovery got as far as storing its result before Redis failed it.
  EXPECT_THAT(Field(Logged("Initial tool discovery failed").at(0), "error"),
              StartsWith("failed to cache tool list: "));
}

// A Redis that lost its data (restarted without persistence) refills itself from Consul: the
// periodic reconciliation lists Consul's servers again and discovers their items, leaving the
// entries learned from events alone; a pass that finds nothing to change writes nothing.
// Consul learns of a stop later than the stop event arrives: its pass must not bring back the
// server the stop event's grace task is about to remove.
TEST_F(ReconcileTest, PeriodicReconciliationLeavesStoppedServersToTheirGraceTask) {
  auto& toolbox = StartDemo("toolbox", AnswerMode::JSON, "tb_");
  RegisterPlatformServer("toolbox", "srv-toolbox", toolbox.Port());
  // Built directly because `Reconcile` takes no event options. The steps up to the second
  // availability check must finish before the grace task removes the server.
  auto service = Run([&]() {
    return NewProxyService(bg_, Log(), nullptr, ConsulAt(Stack().ConsulURL()), cache_,
                           FastEvents(500ms));
  });
  ASSERT_THAT(Names(CachedServers()), ElementsAre("toolbox"));

  const auto stop = StopMessage("srv-toolbox", "toolbox");
  // Calls the handler without a bus; a false result means no error.
  ASSERT_FALSE(Run([&] { return service->handleMCPServerStopped(stop); }));
  ASSERT_FALSE(CachedServers().at(0).IsAvailable);
  Run([&]() { return service->ReconcileConsul(bg_); });
  ASSERT_THAT(Names(CachedServers()), ElementsAre("toolbox"));
  EXPECT_FALSE(CachedServers().at(0).IsAvailable);

  // The grace period ends with the removal.
  EXPECT_TRUE(Eventually([&] { return CachedServers().empty(); }));
  // Background tasks use the fixture's Redis client and pool, so they are stopped before TearDown
  // closes those.
  Run([&] { return service->StopBackgroundTasks(); });
}

TEST_F(ReconcileTest, PeriodicReconciliationRefillsALostRegistry) {
  auto& toolbox = StartDemo("toolbox", AnswerMode::JSON, "tb_");
  auto& keyed = StartDemo("keyed", AnswerMode::JSON, "k_");
  RegisterPlatformServer("toolbox", "srv-toolbox", toolbox.Port());
  auto service = Reconcile(ConsulAt(Stack().ConsulURL()));
  ASSERT_THAT(Names(CachedServers()), ElementsAre("toolbox"));

  // FLUSHDB empties only the selected database, which stands for the data loss without touching
  // other databases on the server.
  Run([&]() -> asio::awaitable<void> { (void)co_await redis_->Do(bg_, {"FLUSHDB"}); });
  const auto eventServer = Record("srv-keyed", "keyed", keyed.URL(), false);
  StoreServers({eventServer});

  Run([&]() { return service->ReconcileConsul(bg_); });
  auto servers = CachedServers();
  // The reverse of the start-up order: the pass keeps the cached list, here keyed, and appends the
  // missing Consul server.
  ASSERT_THAT(Names(servers), ElementsAre("keyed", "toolbox"));
  EXPECT_EQ(servers[1].ID, "srv-toolbox");
  EXPECT_TRUE(servers[1].IsQuorvexInstance);
  EXPECT_EQ(common::json::Marshal(model::ToJson(servers[0])),
            common::json::Marshal(model::ToJson(eventServer)));
  EXPECT_NE(Get("proxy:servers:toolbox"), "<missing>");
  EXPECT_THAT(ToolNames(CachedTools(), "toolbox"),
              ElementsAre("tb_echo", "tb_add", "tb_slow", "tb_secret_check", "tb_ask"));
  // The start-up pass does not log this message, so the count of one belongs to this pass and must
  // not grow on the next.
  EXPECT_EQ(Logged("Servers from Consul listed again").size(), 1u);

  // Nothing changed in Consul: nothing is written (the heartbeat Consul's record carries aside).
  const std::string list = Get("proxy:servers:list");
  Run([&]() { return service->ReconcileConsul(bg_); });
  EXPECT_EQ(Get("proxy:servers:list"), list);
  EXPECT_EQ(Logged("Servers from Consul listed again").size(), 1u);

  // The cleanup loop runs it on every tick.
  Run([&]() -> asio::awaitable<void> { (void)co_await redis_->Do(bg_, {"FLUSHDB"}); });
  // Runs on the pool's second context while the polling below uses the first; the future lets the
  // test wait for the loop to end.
  auto loop =
      asio::co_spawn(pool_.Context(1), service->StartCacheCleanup({50ms, 10min}), asio::use_future);
  // Listed again, with its tools, prompts and resources (refreshed in that order).
  EXPECT_TRUE(Eventually(
      [&] {
        // Resources are stored last, so once they are present the tools can be checked below
        // without polling.
        auto resources = Run([&]() { return cache_->Resources(bg_); });
        return Names(CachedServers()) == std::vector<std::string>{"toolbox"} && resources &&
               !resources->empty();
      },
      60s));
  EXPECT_THAT(ToolNames(CachedTools(), "toolbox"),
              ElementsAre("tb_echo", "tb_add", "tb_slow", "tb_secret_check", "tb_ask"));
  // The loop ends only when told to, so this comes before the wait on its future, which is bounded
  // so that a stuck loop fails the test instead of hanging it.
  Run([&] { return service->StopBackgroundTasks(); });
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  // Covers both flushes: refilling a lost registry logs nothing at warning level or above.
  EXPECT_THAT(Problems(), IsEmpty());
}

}  // namespace
}  // namespace quorvex::proxy::service::testing
