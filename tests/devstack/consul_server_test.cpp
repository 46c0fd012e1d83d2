/*
 * Drives the Consul HTTP endpoints of the test stack: services are registered with PUT requests,
 * read back through the catalog and health queries, and the JSON answers compared. The fixture's
 * helpers build on each other: Register goes through Put, Statuses reduces what Health returns to
 * a map, and Eventually polls Statuses for changes that the server makes on its own time. Within a
 * test the steps share one server's state, so each expectation depends on the requests before it.
 * The access test is the one that sets an option, and it does so before it calls Start.
 */
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <thread>

#include "stack_fixture.hpp"

namespace quorvex::devstack {
namespace {

namespace json = boost::json;

// Holds no state of its own: each URL is built from Stack().ConsulURL() at the time of the call
// and each answer is fetched anew, so a test may mix these helpers with direct requests in any
// order.
class ConsulServerTest : public StackTest {
 protected:
  std::string Url(const std::string& path) { return Stack().ConsulURL() + path; }

  // The body is empty by default because deregistering and the pass and fail endpoints are steered
  // by the path and query alone.
  Answer Put(const std::string& path, const std::string& body = {},
             const std::map<std::string, std::string>& headers = {}) {
    return Do("PUT", Url(path), body, headers);
  }
  // ASSERT_EQ leaves only this helper, not the calling test, so after a refused registration the
  // test runs on and its later expectations fail as well. Tests that expect a refusal send the
  // request themselves and look at the status.
  void Register(const json::object& reg) {
    auto a = Put("/v1/agent/service/register", common::json::Marshal(reg));
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // The query is appended as it stands and has to bring its own question mark: "redis" with
  // "?tag=primary" asks for /v1/health/service/redis?tag=primary.
  json::array Health(const std::string& service, const std::string& query = "") {
    auto a = Get(Url("/v1/health/service/" + service + query));
    EXPECT_EQ(a.status, 200) << a.body;
    // An answer that is not an array becomes an empty one, so loops over the result do not throw.
    // A test that must tell "no instances" from "not a list" compares the raw JSON instead, as the
    // one for the unknown service does.
    return a.json.is_array() ? a.json.as_array() : json::array{};
  }
  // Instance ID → status of its only check.
  std::map<std::string, std::string> Statuses(const std::string& service) {
    // The map sorts by instance ID, so comparisons with it do not depend on the order in which the
    // server lists the instances.
    std::map<std::string, std::string> out;
    for (const auto& e : Health(service)) {
      auto& checks = e.at("Checks").as_array();
      // An instance without checks stays in the map under a marker, which keeps it distinct from
      // an instance that is not listed at all. Of several checks only the first would be seen
      // here.
      out[std::string(e.at("Service").at("ID").as_string())] =
          checks.empty() ? "<none>" : std::string(checks[0].at("Status").as_string());
    }
    return out;
  }
  // Waits (bounded) until the check of `instance` reports `status`.
  bool Eventually(const std::string& service, const std::string& instance,
                  const std::string& status) {
    // A hundred tries with 50 ms between them give the server at least 5 seconds before the wait
    // fails; a match ends it at once.
    for (int i = 0; i < 100; ++i) {
      // An instance that is not listed yields an empty string through operator[], so it counts as
      // "not yet" rather than throwing. The entry this inserts goes into a temporary map.
      if (Statuses(service)[instance] == status) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Instances differ only in ID, port and status. The check ID is derived from the instance ID so
  // that tests can address the check by path: "w-1" is reached as
  // /v1/agent/check/pass/service:w-1.
  static json::object Instance(const std::string& id, int port, const std::string& status) {
    return json::object{
        {"Name", "mcp-weather-server"},
        {"ID", id},
        {"Tags", json::array{"quorvex-mcp-server"}},
        {"Address", "10.0.0.7"},
        {"Port", port},
        {"Meta", json::object{{"server_name", "weather"},
                              {"server_id", "srv-1"},
                              {"groups", "team-a,team-b"},
                              {"requires_secrets", "true"}}},
        {"Check",
         json::object{{"CheckID", "service:" + id}, {"Name", "health"}, {"Status", status}}}};
  }
};

// Takes one set of instances through registering, filtering, status changes and removal. Each
// stage starts from what the previous one left, so a request added in the middle changes what the
// later stages must expect.
TEST_F(ConsulServerTest, InstancesWithPassingWarningAndCriticalChecks) {
  Register(Instance("w-1", 9001, "passing"));
  Register(Instance("w-2", 9002, "warning"));
  Register(Instance("w-3", 9003, "critical"));
  Register(
      json::object{{"Name", "redis"}, {"Tags", json::array{"cache", "primary"}}, {"Port", 6379}});
  Register(json::object{{"Name", "redis"}, {"ID", "redis-2"}, {"Tags", json::array{"cache"}}});

  auto catalog = Get(Url("/v1/catalog/services"));
  ASSERT_EQ(catalog.status, 200);
  // Tags are merged per service without repeats: the two redis instances bring "cache", "primary"
  // and again "cache", which gives two tags. The "consul" entry is there although the test
  // registers no such service.
  EXPECT_EQ(catalog.json, (json::object{{"consul", json::array{}},
                                        {"mcp-weather-server", json::array{"quorvex-mcp-server"}},
                                        {"redis", json::array{"cache", "primary"}}}));
  EXPECT_FALSE(catalog.header.Get("X-Consul-Index").empty());

  auto entries = Health("mcp-weather-server");
  ASSERT_EQ(entries.size(), 3u);
  auto& first = entries[0].as_object();
  EXPECT_EQ(first.at("Node").at("Address").as_string(), "127.0.0.1");
  EXPECT_EQ(first.at("Node").at("Node").as_string(), "devstack");
  auto& svc = first.at("Service").as_object();
  EXPECT_EQ(svc.at("ID").as_string(), "w-1");
  EXPECT_EQ(svc.at("Service").as_string(), "mcp-weather-server");
  EXPECT_EQ(svc.at("Tags"), json::array{"quorvex-mcp-server"});
  EXPECT_EQ(svc.at("Address").as_string(), "10.0.0.7");
  EXPECT_EQ(svc.at("Port").as_int64(), 9001);
  // Object comparison in Boost.JSON ignores the order of members, so this matches although the
  // registration lists server_name first.
  EXPECT_EQ(svc.at("Meta"), (json::object{{"groups", "team-a,team-b"},
                                          {"requires_secrets", "true"},
                                          {"server_id", "srv-1"},
                                          {"server_name", "weather"}}));
  auto& check = first.at("Checks").at(0).as_object();
  EXPECT_EQ(check.at("Name").as_string(), "health");
  EXPECT_EQ(check.at("CheckID").as_string(), "service:w-1");
  // The registered check names neither its service nor its node; the server has to fill both in.
  EXPECT_EQ(check.at("ServiceID").as_string(), "w-1");
  EXPECT_EQ(check.at("ServiceName").as_string(), "mcp-weather-server");
  EXPECT_EQ(check.at("Node").as_string(), "devstack");
  EXPECT_EQ(Statuses("mcp-weather-server"),
            (std::map<std::string, std::string>{
                {"w-1", "passing"}, {"w-2", "warning"}, {"w-3", "critical"}}));

  // The passing filter keeps only instances whose checks all pass; unknown services are empty.
  auto passing = Health("mcp-weather-server", "?passing");
  // Only w-1 is left: a warning, as w-2 has, does not count as passing any more than the critical
  // w-3 does.
  ASSERT_EQ(passing.size(), 1u);
  EXPECT_EQ(passing[0].at("Service").at("ID").as_string(), "w-1");
  EXPECT_EQ(Health("redis", "?tag=primary").size(), 1u);
  auto unknown = Get(Url("/v1/health/service/nope"));
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.json, json::array{});

  // Flip the instances through the agent's check endpoints.
  auto index = std::stoull(std::string(catalog.header.Get("X-Consul-Index")));
  // The note in the query becomes the check's output, while the update endpoint takes status and
  // output from a JSON body. Both outputs are read back below.
  EXPECT_EQ(Put("/v1/agent/check/fail/service:w-1?note=down").status, 200);
  EXPECT_EQ(Put("/v1/agent/check/pass/service:w-2").status, 200);
  EXPECT_EQ(Put("/v1/agent/check/update/service:w-3", R"({"Status": "warning", "Output": "slow"})")
                .status,
            200);
  EXPECT_EQ(Statuses("mcp-weather-server"),
            (std::map<std::string, std::string>{
                {"w-1", "critical"}, {"w-2", "passing"}, {"w-3", "warning"}}));
  auto after = Get(Url("/v1/health/service/mcp-weather-server"));
  // The index was taken before the three changes, so a caller that compares indexes can tell that
  // something changed.
  EXPECT_GT(std::stoull(std::string(after.header.Get("X-Consul-Index"))), index);
  // Entries are picked by position here, which relies on the list following the order of
  // registration: w-1 is entry 0 and w-3 is entry 2.
  EXPECT_EQ(after.json.at(0).at("Checks").at(0).at("Output").as_string(), "down");
  EXPECT_EQ(after.json.at(2).at("Checks").at(0).at("Output").as_string(), "slow");

  // Deregistering removes the instance; the last one takes the service out of the catalog.
  EXPECT_EQ(Put("/v1/agent/service/deregister/w-1").status, 200);
  EXPECT_EQ(Statuses("mcp-weather-server"),
            (std::map<std::string, std::string>{{"w-2", "passing"}, {"w-3", "warning"}}));
  Put("/v1/agent/service/deregister/w-2");
  Put("/v1/agent/service/deregister/w-3");
  auto services = Get(Url("/v1/catalog/services")).json.as_object();
  EXPECT_FALSE(services.contains("mcp-weather-server"));
  EXPECT_TRUE(services.contains("redis"));
}

TEST_F(ConsulServerTest, RegistrationDefaults) {
  // Lower-case member names, no ID, no address, no checks; then two checks without IDs.
  Register(json::object{{"name", "bare"}, {"port", 7000}});
  auto bare = Health("bare");
  ASSERT_EQ(bare.size(), 1u);
  // Without an ID the service name serves as one, while a missing address is reported as an empty
  // string rather than left out.
  EXPECT_EQ(bare[0].at("Service").at("ID").as_string(), "bare");
  EXPECT_EQ(bare[0].at("Service").at("Address").as_string(), "");
  EXPECT_EQ(bare[0].at("Service").at("Port").as_int64(), 7000);
  EXPECT_EQ(bare[0].at("Checks"), json::array{});

  Register(json::object{
      {"Name", "multi"},
      {"ID", "m1"},
      {"Checks", json::array{json::object{{"TTL", "30s"}}, json::object{{"Status", "passing"}}}}});
  auto checks = Health("multi").at(0).at("Checks").as_array();
  ASSERT_EQ(checks.size(), 2u);
  // Checks given as a list are numbered from 1 after the instance ID. A single check under "Check"
  // gets no number, which is why the TTL test below can address "service:ttl".
  EXPECT_EQ(checks[0].at("CheckID").as_string(), "service:m1:1");
  EXPECT_EQ(checks[1].at("CheckID").as_string(), "service:m1:2");
  EXPECT_EQ(checks[0].at("Name").as_string(), "Service 'multi' check");
  // New checks start critical unless a status is given, as in Consul.
  EXPECT_EQ(checks[0].at("Status").as_string(), "critical");
  EXPECT_EQ(checks[1].at("Status").as_string(), "passing");
  // One critical check out of two is enough to drop the instance from the passing filter.
  EXPECT_EQ(Health("multi", "?passing"), json::array{});

  // Registering the same ID again replaces the instance and its checks.
  Register(json::object{{"Name", "multi"}, {"ID", "m1"}, {"Port", 1}});
  EXPECT_EQ(Health("multi").at(0).at("Checks"), json::array{});
  EXPECT_EQ(Health("multi").at(0).at("Service").at("Port").as_int64(), 1);
  EXPECT_EQ(Health("multi").size(), 1u);
}

TEST_F(ConsulServerTest, RefusesBadRequests) {
  // Gives the table an existing check to collide with and to update, and the closing comparison a
  // state that must survive.
  Register(Instance("w-1", 9001, "passing"));
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int status;
    std::string text;
  };
  // Each text is searched for as a part of the body, not compared with the whole of it. Check IDs
  // are unique across services, so "x" may not claim "service:w-1" while w-1 holds it.
  const Case cases[] = {
      {"no name", "/v1/agent/service/register", R"({"ID": "x"})", 400, "Missing service name"},
      {"bad status", "/v1/agent/service/register", R"({"Name": "x", "Check": {"Status": "fine"}})",
       400, "Invalid check status: \"fine\""},
      {"bad ttl", "/v1/agent/service/register", R"({"Name": "x", "Check": {"TTL": "soon"}})", 400,
       "TTL is not a duration: soon"},
      {"port text", "/v1/agent/service/register", R"({"Name": "x", "Port": "80"})", 400,
       "Port must be a number from 0 to 65535"},
      {"meta number", "/v1/agent/service/register", R"({"Name": "x", "Meta": {"a": 1}})", 400,
       "Meta must be an object of strings"},
      {"not an object", "/v1/agent/service/register", "[1]", 400, "Request decode failed"},
      {"check of another service", "/v1/agent/service/register",
       R"({"Name": "x", "Check": {"CheckID": "service:w-1"}})", 400,
       "Check ID \"service:w-1\" belongs to service \"w-1\""},
      {"unknown service", "/v1/agent/service/deregister/nope", "", 404,
       "Unknown service ID \"nope\""},
      {"unknown check", "/v1/agent/check/pass/nope", "", 404, "Unknown check ID \"nope\""},
      {"bad update status", "/v1/agent/check/update/service:w-1", R"({"Status": "ok"})", 400,
       "Invalid check status: \"ok\""},
      {"update without status", "/v1/agent/check/update/service:w-1", R"({})", 400,
       "Status is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Put(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.text), std::string::npos) << a.body;
  }
  // Nothing of the refused requests was applied.
  EXPECT_EQ(Statuses("mcp-weather-server"),
            (std::map<std::string, std::string>{{"w-1", "passing"}}));
  // Several refused registrations had a valid name and failed only on a later member; none of them
  // may leave "x" half registered.
  EXPECT_EQ(Health("x"), json::array{});
}

TEST_F(ConsulServerTest, TtlCheckTurnsCriticalWhenNotRefreshed) {
  Register(json::object{{"Name", "ttl"},
                        {"Check", json::object{{"TTL", "300ms"}, {"Status", "passing"}}}});
  // The status given at registration holds until 300 ms pass without a refresh, so this read has
  // to arrive within that time.
  EXPECT_EQ(Statuses("ttl")["ttl"], "passing");
  ASSERT_TRUE(Eventually("ttl", "ttl", "critical"));
  EXPECT_EQ(Health("ttl").at(0).at("Checks").at(0).at("Output").as_string(), "TTL expired");
  // Expiry is not final: a pass makes the check passing again and starts a new period, in which
  // the last read has to fall.
  EXPECT_EQ(Put("/v1/agent/check/pass/service:ttl").status, 200);
  EXPECT_EQ(Statuses("ttl")["ttl"], "passing");
}

TEST_F(ConsulServerTest, HttpChecksFollowTheProbedStatus) {
  // The Vault stand-in's health query is the probed service: 200 unsealed, the code the query
  // names when sealed.
  auto probe = [&](const std::string& id, const std::string& query) {
    // No status is given, so the check starts critical and a later "passing" can only come from a
    // probe that succeeded.
    Register(
        json::object{{"Name", "probed"},
                     {"ID", id},
                     {"Check", json::object{{"HTTP", Stack().VaultURL() + "/v1/sys/health" + query},
                                            {"Interval", "100ms"},
                                            {"Timeout", "2s"}}}});
  };
  probe("plain", "");
  probe("busy", "?sealedcode=429");
  EXPECT_TRUE(Eventually("probed", "plain", "passing"));
  EXPECT_TRUE(Eventually("probed", "busy", "passing"));

  Stack().Vault().SetSealed(true);
  // The same sealed state gives two results: "plain" is answered with 503, which is critical, and
  // "busy" with the 429 it asked for, which is a warning.
  EXPECT_TRUE(Eventually("probed", "plain", "critical"));
  EXPECT_TRUE(Eventually("probed", "busy", "warning"));
  // Entry 0 is "plain" because it was registered first; sorted by ID, "busy" would precede it and
  // the output would not name 503.
  auto output = Health("probed").at(0).at("Checks").at(0).at("Output").as_string();
  EXPECT_NE(output.find(": 503"), std::string::npos) << output;

  Stack().Vault().SetSealed(false);
  EXPECT_TRUE(Eventually("probed", "plain", "passing"));

  // A probe that reaches nothing is critical.
  Register(json::object{{"Name", "probed"},
                        {"ID", "gone"},
                        {"Check", json::object{{"HTTP", "http://127.0.0.1:1/health"},
                                               {"Interval", "100ms"},
                                               {"Status", "passing"}}}});
  // Registered as passing, so critical shows that a probe failed and is not just the starting
  // state.
  EXPECT_TRUE(Eventually("probed", "gone", "critical"));
}

TEST_F(ConsulServerTest, AclTokenIsRequiredWhenConfigured) {
  options_.Consul.Token = "s3cret-token";
  // The token has to be in the options before the stack starts.
  Start();
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string query;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no token", {}, "", 403, "Permission denied"},
      {"wrong token", {{"X-Consul-Token", "guess"}}, "", 403, "ACL not found"},
      {"token header", {{"X-Consul-Token", "s3cret-token"}}, "", 200, ""},
      {"bearer", {{"Authorization", "Bearer s3cret-token"}}, "", 200, ""},
      {"query", {}, "?token=s3cret-token", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The PUT is part of every case, so a case with a valid token really registers "acl". The
    // three that do so share the default ID "acl" and replace one another, which is why the count
    // after the loop is 1 and not 3.
    for (const auto& a : {Get(Url("/v1/catalog/services" + c.query), c.headers),
                          Get(Url("/v1/health/service/x" + c.query), c.headers),
                          Do("PUT", Url("/v1/agent/service/register" + c.query),
                             R"({"Name": "acl"})", c.headers)}) {
      EXPECT_EQ(a.status, c.status) << a.body;
      // The refusal texts differ for a missing and an unknown token. Accepted requests have no
      // common body, so theirs is not compared.
      if (c.status == 403) EXPECT_EQ(a.body, c.body);
    }
  }
  // Only the authorised registration went through; the leader query needs no token.
  EXPECT_EQ(Get(Url("/v1/health/service/acl"), {{"X-Consul-Token", "s3cret-token"}})
                .json.as_array()
                .size(),
            1u);
  auto leader = Get(Url("/v1/status/leader"));
  EXPECT_EQ(leader.status, 200);
  EXPECT_EQ(leader.json, json::string("127.0.0.1:8300"));
}

}  // namespace
}  // namespace quorvex::devstack
