// Consul discovery against the Consul stand-in (and, for a failing health query, a Consul whose
// answers the test writes): which instances count, how metadata becomes a server record, and the
// errors of the call-time instance lookup.
#include <gmock/gmock.h>

#include <boost/json/array.hpp>

#include "discovery_test_fixture.hpp"
#include "proxy/service/upstream/consul_discovery.hpp"

namespace quorvex::proxy::service::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
namespace json = boost::json;
using common::consul::ServiceEntry;

class ConsulDiscoveryTest : public DiscoveryTest {
 protected:
  // Building a client sends nothing, so an address where no Consul listens is accepted here and
  // the failure surfaces at the first query. The tests for an unreachable Consul depend on that.
  std::shared_ptr<common::consul::Client> ConsulAt(const std::string& address) {
    common::consul::ClientConfig c;
    c.Address = address;
    c.Timeout = 5s;
    return *common::consul::NewClient(c);
  }
  // Each Discovery gets its own client but shares the fixture's cache and log, so log lines of two
  // instances within one test land in the same sink.
  std::unique_ptr<Discovery> DiscoveryAt(const std::string& address) {
    return std::make_unique<Discovery>(ConsulAt(address), cache_, Log());
  }

  // One instance of `service` with the given metadata and check statuses (no checks when empty).
  void Register(const std::string& service, const std::string& id, const std::string& address,
                int port, const json::object& meta, const std::vector<std::string>& checks,
                bool tagged = true) {
    // Checks are named by their position: {"passing", "critical"} becomes "check 0" and "check 1".
    // That lets a test read from the log which of an instance's checks was blamed. The instance id
    // in CheckID keeps the ids of different instances apart.
    json::array checkList;
    for (std::size_t i = 0; i < checks.size(); ++i) {
      checkList.push_back(json::object{{"CheckID", id + ":check-" + std::to_string(i)},
                                       {"Name", "check " + std::to_string(i)},
                                       {"Status", checks[i]}});
    }
    json::object body{{"Name", service}, {"ID", id},     {"Address", address},
                      {"Port", port},    {"Meta", meta}, {"Checks", std::move(checkList)}};
    // The marker tag travels with an unrelated one, so the lookup has to find it among several
    // tags and not compare the whole list.
    if (tagged) body["Tags"] = json::array{"quorvex-mcp-server", "other-tag"};
    Stack().RegisterService(body);
  }

  // The result points into the caller's list and dies with it, or with a change to it. An unknown
  // name gives null, so callers assert on the pointer before reading through it.
  static const model::ServerStartedEvent* Find(const std::vector<model::ServerStartedEvent>& list,
                                               const std::string& name) {
    for (const auto& s : list) {
      if (s.Name == name) return &s;
    }
    return nullptr;
  }
};

// Eight instances go in, each kept or dropped for its own reason, and two servers come out. The
// registrations differ in one respect at a time, so a wrong name in the result points to the rule
// that broke.
TEST_F(ConsulDiscoveryTest, ServersFromHealthyTaggedInstances) {
  // The blank after the comma in "a, b" is deliberate: groups are split at the comma and not
  // trimmed, so the second one is expected as " b".
  const json::object weather{{"server_name", "weather"},
                             {"server_id", "srv-weather"},
                             {"groups", "a, b"},
                             {"requires_secrets", "True"}};
  Register("mcp-weather-server", "weather-1", "10.0.0.7", 9001, weather, {"passing"});
  // A second service whose instances name the same server; its own address is empty.
  Register("mcp-weather-server-b", "weather-2", "", 9002, weather, {"passing", "passing"});
  Register("mcp-weather-server", "weather-3", "10.0.0.8", 9003, weather, {"warning"});
  // One failing check outweighs the passing one. As this is the server's sole instance, the whole
  // server disappears from the result.
  Register("mcp-mixed-server", "mixed-1", "10.0.0.9", 9004,
           {{"server_name", "mixed"}, {"server_id", "srv-mixed"}}, {"passing", "critical"});
  // Three edge cases in one record: an instance without checks counts as healthy, an empty groups
  // value means no groups and not one empty group, and "yes" is not accepted as true.
  Register("mcp-plain-server", "plain-1", "10.0.1.1", 9005,
           {{"server_name", "plain"},
            {"server_id", "srv-plain"},
            {"groups", ""},
            {"requires_secrets", "yes"}},
           {});
  // This instance has an id but no name and the next one a name but no id. Both are dropped, but
  // they are told apart by the log: the missing id warns, the missing name is silent.
  Register("mcp-nameless-server", "nameless-1", "10.0.1.2", 9006, {{"server_id", "srv-nameless"}},
           {"passing"});
  Register("mcp-noid-server", "noid-1", "10.0.1.3", 9007, {{"server_name", "noid"}}, {"passing"});
  // Healthy and with complete metadata, so the missing tag is the one thing that can keep it out.
  Register("mcp-untagged-server", "untagged-1", "10.0.1.4", 9008,
           {{"server_name", "untagged"}, {"server_id", "srv-untagged"}}, {"passing"},
           /*tagged=*/false);
  auto discovery = DiscoveryAt(Stack().ConsulURL());
  // Read before the call, so a heartbeat at or after this moment must have been stamped by the
  // discovery itself.
  auto before = std::chrono::system_clock::now();

  auto servers = Run([&]() { return discovery->Servers(bg_); });

  ASSERT_TRUE(servers.ok()) << servers.error().Message();
  std::vector<std::string> names;
  for (const auto& s : *servers) names.push_back(s.Name);
  // Two services carry the name "weather" but give one entry: instances are grouped by the
  // server_name in their metadata, not by the Consul service they belong to. The order of the
  // servers is left open.
  EXPECT_THAT(names, UnorderedElementsAre("weather", "plain"));

  const auto* w = Find(*servers, "weather");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->ID, "srv-weather");
  EXPECT_THAT(w->Groups, ElementsAre("a", " b"));
  EXPECT_TRUE(w->RequiresSecrets);
  EXPECT_TRUE(w->IsAvailable);
  EXPECT_TRUE(w->IsQuorvexInstance);
  // The node's address stands in for an instance without one.
  EXPECT_THAT(w->EndpointURLs,
              UnorderedElementsAre("http://10.0.0.7:9001", "http://127.0.0.1:9002"));
  ASSERT_TRUE(w->LastHeartbeat.has_value());
  EXPECT_GE(*w->LastHeartbeat, before);
  // None of the registered metadata speaks of a secrets scope or a template, and the record must
  // leave both unset although requires_secrets is true.
  EXPECT_EQ(w->SecretsRequiredFor, "");
  EXPECT_FALSE(w->SecretTemplate.has_value());

  const auto* p = Find(*servers, "plain");
  ASSERT_NE(p, nullptr);
  EXPECT_THAT(p->Groups, IsEmpty());
  EXPECT_FALSE(p->RequiresSecrets);
  EXPECT_THAT(p->EndpointURLs, ElementsAre("http://10.0.1.1:9005"));

  // Unhealthy instances are dropped at debug level; the first failing check is named.
  std::vector<std::string> failing;
  // Exactly two lines are expected. For mixed-1 the log names check 1, since check 0 passes; for
  // weather-3 it is check 0.
  for (const auto& e : Logged("Service instance has failing health check")) {
    EXPECT_EQ(Field(e, "level"), "debug");
    failing.push_back(Field(e, "service") + " " + Field(e, "instance_id") + " " +
                      Field(e, "check_name") + " " + Field(e, "check_status"));
  }
  EXPECT_THAT(failing, UnorderedElementsAre("mcp-weather-server weather-3 check 0 warning",
                                            "mcp-mixed-server mixed-1 check 1 critical"));
  // A missing server_id drops the server with a warning; a missing server_name says nothing.
  EXPECT_THAT(Problems(), ElementsAre("Service missing server_id metadata"));
  auto missing = Logged("Service missing server_id metadata").at(0);
  EXPECT_EQ(Field(missing, "server_name"), "noid");
  EXPECT_EQ(Field(missing, "service_name"), "mcp-noid-server");
  // The word occurs in the service name, the instance id and the server id of that registration,
  // so one search over the whole log covers them all.
  EXPECT_THAT(sink_->Text(), ::testing::Not(HasSubstr("nameless")));
}

// The node's address differs from the default service address, so a URL shows which of the two was
// used. Passing an empty address forces the fallback to the node. The entry has no checks, and the
// port doubles as part of the instance id.
ServiceEntry Entry(std::map<std::string, std::string> meta, std::string address = "10.1.1.1",
                   int port = 80) {
  ServiceEntry e;
  e.Node.Address = "192.168.0.1";
  e.Service.ID = "i-" + std::to_string(port);
  e.Service.Service = "mcp-x-server";
  e.Service.Address = std::move(address);
  e.Service.Port = port;
  e.Service.Meta = std::move(meta);
  return e;
}

TEST_F(ConsulDiscoveryTest, MetadataParsing) {
  // The test hands its own entries to mergeServerEndpoints and queries nothing, so it needs no
  // Consul client.
  Discovery discovery(nullptr, cache_, Log());
  // The omitRequires flag separates an absent key from an empty value. The rows accept 1, t, T,
  // true, True and TRUE and refuse other spellings such as "tRuE". Groups are cut at each comma
  // with empty parts kept: "a,,b" gives three groups and "," gives two empty ones, while an empty
  // string gives none.
  struct Case {
    std::string groups;
    std::string requiresSecrets;
    bool omitRequires = false;
    std::vector<std::string> wantGroups;
    bool wantRequires = false;
  } cases[] = {
      {"a, b", "1", false, {"a", " b"}, true},
      {"", "t", false, {}, true},
      {"a,,b", "T", false, {"a", "", "b"}, true},
      {",", "TRUE", false, {"", ""}, true},
      {"x", "true", false, {"x"}, true},
      {"x", "True", false, {"x"}, true},
      {"x", "0", false, {"x"}, false},
      {"x", "False", false, {"x"}, false},
      {"x", "yes", false, {"x"}, false},
      {"x", "tRuE", false, {"x"}, false},
      {"x", "", true, {"x"}, false},
  };
  for (const auto& c : cases) {
    // The server_id has to be there in each row, because without it the merge returns nothing and
    // the row would say nothing about groups or secrets.
    std::map<std::string, std::string> meta{{"server_id", "id-1"}, {"groups", c.groups}};
    if (!c.omitRequires) meta["requires_secrets"] = c.requiresSecrets;
    auto server = discovery.mergeServerEndpoints("x", {Entry(meta)});
    ASSERT_TRUE(server.has_value()) << c.groups;
    EXPECT_EQ(server->Groups, c.wantGroups) << "groups=" << c.groups;
    EXPECT_EQ(server->RequiresSecrets, c.wantRequires) << "requires_secrets=" << c.requiresSecrets;
  }

  // Metadata from the first entry only; every entry gives a URL, duplicates kept.
  auto merged = discovery.mergeServerEndpoints(
      "x", {Entry({{"server_id", "first"}}, "", 1), Entry({{"server_id", "second"}}, "h", 2),
            Entry({{"server_id", "second"}}, "h", 2)});
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->ID, "first");
  EXPECT_EQ(merged->Name, "x");
  EXPECT_THAT(merged->EndpointURLs,
              ElementsAre("http://192.168.0.1:1", "http://h:2", "http://h:2"));

  // No entries and an empty server_id both give no server, but only the second is worth a warning.
  // The single problem expected below proves that the empty list stays quiet.
  EXPECT_FALSE(discovery.mergeServerEndpoints("x", {}).has_value());
  EXPECT_FALSE(discovery.mergeServerEndpoints("x", {Entry({{"server_id", ""}})}).has_value());
  EXPECT_THAT(Problems(), ElementsAre("Service missing server_id metadata"));
}

// The call-time lookup takes the server's name, "svc", and asks for the service mcp-svc-server.
// Unlike the server list it returns bare URLs, in the order the instances were registered.
TEST_F(ConsulDiscoveryTest, HealthyInstancesInConsulOrder) {
  const json::object meta{{"server_name", "svc"}, {"server_id", "srv-svc"}};
  Register("mcp-svc-server", "svc-1", "10.0.0.1", 1, meta, {"passing"});
  Register("mcp-svc-server", "svc-2", "10.0.0.2", 2, meta, {"passing", "warning"});
  Register("mcp-svc-server", "svc-3", "", 3, meta, {});
  auto discovery = DiscoveryAt(Stack().ConsulURL());

  auto urls = Run([&]() { return discovery->HealthyInstances(bg_, "svc"); });

  ASSERT_TRUE(urls.ok()) << urls.error().Message();
  // svc-2 falls out over its second check, and svc-3 has no checks and no address, so it counts as
  // healthy under the node's address.
  EXPECT_THAT(*urls, ElementsAre("http://10.0.0.1:1", "http://127.0.0.1:3"));
  auto failing = Logged("Service instance has failing health check");
  ASSERT_EQ(failing.size(), 1u);
  EXPECT_EQ(Field(failing[0], "instance_id"), "svc-2");
  EXPECT_EQ(Field(failing[0], "check_status"), "warning");
}

// The three failures need different messages, as they call for different remedies: the service has
// no instances, it has some but none is healthy, or Consul could not be asked at all.
TEST_F(ConsulDiscoveryTest, HealthyInstancesErrors) {
  Register("mcp-sick-server", "sick-1", "10.0.0.1", 1, {{"server_name", "sick"}}, {"critical"});
  Register("mcp-sick-server", "sick-2", "10.0.0.2", 2, {{"server_name", "sick"}}, {"warning"});
  auto discovery = DiscoveryAt(Stack().ConsulURL());
  // Nothing is expected to listen on port 1, so the connection is refused at once instead of
  // waiting for the client's timeout.
  auto down = DiscoveryAt("127.0.0.1:1");
  struct Case {
    Discovery* discovery;
    std::string server, errorPrefix;
  } cases[] = {
      {discovery.get(), "ghost", "no instances of service mcp-ghost-server found"},
      {discovery.get(), "sick", "no healthy instances of service mcp-sick-server found"},
      {down.get(), "x", "failed to query Consul for service mcp-x-server: "},
  };
  for (const auto& c : cases) {
    auto urls = Run([&]() { return c.discovery->HealthyInstances(bg_, c.server); });
    ASSERT_FALSE(urls.ok()) << c.server;
    // Just the prefix is compared, because after it the unreachable case carries the text of the
    // network error, which varies by platform.
    EXPECT_THAT(urls.error().Message(), StartsWith(c.errorPrefix)) << c.server;
  }
  // The lookup hands its errors to the caller and raises no warning of its own, so one failure is
  // not reported twice.
  EXPECT_THAT(Problems(), IsEmpty());
}

// The two queries fail differently. Without the catalog there is no list of services, so the whole
// call fails; a failed health query costs just that one service and the others are still returned.
TEST_F(ConsulDiscoveryTest, CatalogFailureFailsAndAFailedHealthQuerySkipsTheService) {
  auto down = DiscoveryAt("127.0.0.1:1");
  auto failed = Run([&]() { return down->Servers(bg_); });
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Message(), StartsWith("failed to query Consul catalog: "));

  // A Consul whose health answer for one service fails.
  quorvex::testing::TestHTTPServer consul([](common::http::Router& r) {
    // The catalog names three services, and "consul" carries no tags. Discovery must go on to ask
    // for the health of the two tagged ones.
    r.GET("/v1/catalog/services", [](common::http::RequestContext& c) -> asio::awaitable<void> {
      c.Data(200, "application/json",
             R"({"consul":[],"mcp-a-server":["quorvex-mcp-server"],)"
             R"("mcp-b-server":["quorvex-mcp-server"]})");
      co_return;
    });
    r.GET("/v1/health/service/:name", [](common::http::RequestContext& c) -> asio::awaitable<void> {
      if (c.Param("name") == "mcp-a-server") {
        c.Data(500, "text/plain", "rpc error");
        co_return;
      }
      c.Data(200, "application/json",
             R"([{"Node":{"Node":"n","Address":"10.9.9.9"},)"
             R"("Service":{"ID":"b-1","Service":"mcp-b-server","Address":"","Port":7,)"
             R"("Meta":{"server_name":"b","server_id":"srv-b"}},"Checks":[]}])");
      co_return;
    });
  });
  auto discovery = DiscoveryAt("127.0.0.1:" + std::to_string(consul.Port()));

  auto servers = Run([&]() { return discovery->Servers(bg_); });

  ASSERT_TRUE(servers.ok()) << servers.error().Message();
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ((*servers)[0].Name, "b");
  EXPECT_THAT((*servers)[0].EndpointURLs, ElementsAre("http://10.9.9.9:7"));
  // The skipped service is visible in the log alone, with Consul's own answer in the error; the
  // caller sees a successful result that is one server short.
  auto warning = Logged("Failed to get health for service").at(0);
  EXPECT_EQ(Field(warning, "service"), "mcp-a-server");
  EXPECT_THAT(Field(warning, "error"), HasSubstr("rpc error"));
}

}  // namespace
}  // namespace quorvex::proxy::service::testing
