// The server registry: the list, the per-server keys, heartbeats and the atomic list update.
#include <functional>

#include "cache_test_fixture.hpp"
#include "common/json/json.hpp"

namespace quorvex::proxy::service::testing {
namespace {

using model::ServerStartedEvent;

// Keeps the order and any repeats, so comparing the names also checks the order of the list.
std::vector<std::string> Names(const std::vector<ServerStartedEvent>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.Name);
  return out;
}

// CacheServerList writes each record twice, once inside the list and once under the server's own
// key. ServerList and Server read these separate copies.
TEST_F(CacheTest, ServerListIsStoredWithEveryServersOwnKey) {
  ServerStartedEvent bare = ServerRecord("s1", "alpha");
  ServerStartedEvent full = ServerRecord("s2", "beta", {"http://10.0.0.2:8080"});
  // Fills the fields that the bare record leaves unset, so the two expected texts show which
  // members are omitted when empty and which are written regardless.
  full.Groups = {"admins"};
  full.RequiresSecrets = true;
  full.Adapters = std::vector<std::string>{"github"};

  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CacheServerList(bg_, {bare, full}));
  });

  // A record with no adapters writes "adapters": null and leaves out the empty lists.
  const std::string bareJson =
      R"({"id":"s1","name":"alpha","is_available":true,"last_heartbeat":"2024-05-01T10:00:00Z",)"
      R"("is_quorvex_instance":false,"adapters":null})";
  const std::string fullJson =
      R"({"id":"s2","name":"beta","is_available":true,"last_heartbeat":"2024-05-01T10:00:00Z",)"
      R"("groups":["admins"],"endpoint_urls":["http://10.0.0.2:8080"],"requires_secrets":true,)"
      R"("is_quorvex_instance":false,"adapters":["github"]})";
  // The same text is expected in the list and under the server's key. The comparison is on exact
  // strings, so a change in member order or number format fails here too.
  EXPECT_EQ(Get("proxy:servers:list"), "[" + bareJson + "," + fullJson + "]");
  EXPECT_EQ(Get("proxy:servers:alpha"), bareJson);
  EXPECT_EQ(Get("proxy:servers:beta"), fullJson);
  EXPECT_EQ(TTLSeconds("proxy:servers:list"), -1);
  EXPECT_EQ(TTLSeconds("proxy:servers:alpha"), -1);

  Run([&]() -> asio::awaitable<void> {
    auto list = co_await cache_->ServerList(bg_);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"alpha", "beta"}));
    auto beta = co_await cache_->Server(bg_, "beta");
    CO_ASSERT_TRUE(beta.has_value());
    // Marshalling the record that was read back compares all written fields at once and proves
    // that nothing was lost in the round trip.
    EXPECT_EQ(common::json::Marshal(model::ToJson(*beta)), fullJson);
    EXPECT_FALSE((co_await cache_->Server(bg_, "gamma")).has_value());
    // An empty list is stored as [] and leaves the per-server keys alone.
    CO_ASSERT_NO_ERROR(co_await cache_->CacheServerList(bg_, {}));
  });
  EXPECT_EQ(Get("proxy:servers:list"), "[]");
  // The per-server key outlives its place in the list, so Server can still find a server that
  // ServerList no longer reports.
  EXPECT_EQ(Get("proxy:servers:alpha"), bareJson);
  EXPECT_TRUE(Problems().empty());
}

// Both reads return plain values and no error, so a caller cannot tell a missing key from a failed
// read. The log makes the difference: nothing for missing or null, an error for text that cannot
// be decoded, a warning when Redis refuses the read.
TEST_F(CacheTest, ServerReadsTurnEveryProblemIntoAnEmptyAnswer) {
  struct Case {
    const char* name;
    std::function<void()> store;  // prepares "proxy:servers:list" and "proxy:servers:x"
    std::size_t wantListed;
    bool wantServer;
    std::vector<std::pair<std::string, std::string>> wantLogs;  // level, message
  };
  // The "null" case captures this string by reference and uses it only when store() runs, so it
  // has to outlive the loop below. That case pairs a null list with a valid record, hence zero
  // servers listed but server x found.
  const std::string record = common::json::Marshal(model::ToJson(ServerRecord("1", "x")));
  const Case cases[] = {
      {"missing", [] {}, 0, false, {}},
      {"null",
       [&] {
         Set("proxy:servers:list", "null");
         Set("proxy:servers:x", record);
       },
       0,
       true,
       {}},
      {"unreadable",
       [&] {
         Set("proxy:servers:list", "[{\"id\":");
         Set("proxy:servers:x", "{\"name\":42}");
       },
       0,
       false,
       {{"error", "Failed to deserialize cached server list"},
        {"error", "Failed to deserialize cached server"}}},
      {"wrong type",
       [&] {
         MakeWrongType("proxy:servers:list");
         MakeWrongType("proxy:servers:x");
       },
       0,
       false,
       {{"warn", "Failed to get cached server list"}, {"warn", "Failed to get cached server"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run([&]() -> asio::awaitable<void> {
      // Clears both keys so that no case sees the values of the one before; the "missing" case
      // stores nothing and relies on this.
      auto del = co_await redis_->Del(bg_, {"proxy:servers:list", "proxy:servers:x"});
      EXPECT_TRUE(del.ok());
    });
    // Marks where this case's log entries begin, since the log keeps those of earlier cases.
    auto before = Entries().size();
    c.store();
    Run([&]() -> asio::awaitable<void> {
      // The list is read before the single server, and wantLogs expects the messages in that
      // order.
      EXPECT_EQ((co_await cache_->ServerList(bg_)).size(), c.wantListed);
      EXPECT_EQ((co_await cache_->Server(bg_, "x")).has_value(), c.wantServer);
    });
    auto entries = Entries();
    std::vector<std::pair<std::string, std::string>> logs;
    for (auto i = before; i < entries.size(); ++i) {
      logs.emplace_back(entries[i].at("level").as_string(), entries[i].at("msg").as_string());
      EXPECT_NE(Field(entries[i], "error"), "<absent>");
      // Only the two messages of the single-server read are expected to name the server.
      if (logs.back().second == "Failed to get cached server" ||
          logs.back().second == "Failed to deserialize cached server") {
        EXPECT_EQ(Field(entries[i], "server"), "x");
      }
    }
    EXPECT_EQ(logs, c.wantLogs);
  }
}

// A heartbeat rewrites the record under the server's own key and leaves the list alone, so the
// list's copy goes on showing the older time.
TEST_F(CacheTest, HeartbeatRefreshesOnlyTheServersOwnKey) {
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CacheServerList(bg_, {ServerRecord("s1", "alpha")}));
  });
  const std::string listBefore = Get("proxy:servers:list");
  // The record's heartbeat was 10:00:00; 90 minutes and 250 ms later it must read 11:30:00.25,
  // with the trailing zero of the fraction dropped.
  clock_->Advance(90min + 250ms);
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->UpdateServerHeartbeat(bg_, "alpha"));
    auto s = co_await cache_->Server(bg_, "alpha");
    CO_ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->LastHeartbeat, clock_->Now());
    // The record is read, changed and written back, so its other fields have to survive the
    // refresh.
    EXPECT_EQ(s->ID, "s1");
  });
  EXPECT_NE(Get("proxy:servers:alpha").find("\"last_heartbeat\":\"2024-05-01T11:30:00.25Z\""),
            std::string::npos);
  EXPECT_EQ(Get("proxy:servers:list"), listBefore);
  EXPECT_EQ(TTLSeconds("proxy:servers:alpha"), -1);
}

// A heartbeat has to read the stored record first, so it cannot register an unknown server. The
// error keeps ErrNil in its chain, which lets a caller tell "not there" from other failures.
TEST_F(CacheTest, HeartbeatOfAMissingOrUnreadableServerFails) {
  Run([&]() -> asio::awaitable<void> {
    Error missing = co_await cache_->UpdateServerHeartbeat(bg_, "ghost");
    EXPECT_EQ(missing.Message(), "failed to get server data: redis: nil");
    EXPECT_TRUE(common::Is(missing, common::redis::ErrNil));
  });
  EXPECT_EQ(Get("proxy:servers:ghost"), "<missing>");

  Set("proxy:servers:broken", "{not json");
  Run([&]() -> asio::awaitable<void> {
    Error err = co_await cache_->UpdateServerHeartbeat(bg_, "broken");
    EXPECT_TRUE(err.Message().starts_with("failed to unmarshal server data: ")) << err.Message();
  });
  // The unreadable text is left as it was, not replaced by a fresh record.
  EXPECT_EQ(Get("proxy:servers:broken"), "{not json");
}

// The callback edits the decoded list in place, and its return value decides whether the result is
// stored. On true, the list and the per-server keys are written: alpha's own key gets the second
// URL and gamma gets a key of its own.
TEST_F(CacheTest, UpdateServerListChangesTheListAndTheServerKeysTogether) {
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CacheServerList(
        bg_, {ServerRecord("s1", "alpha", {"http://a:1"}), ServerRecord("s2", "beta")}));
    CO_ASSERT_NO_ERROR(co_await cache_->UpdateServerList(bg_, [](auto& servers) {
      servers[0].EndpointURLs.push_back("http://a:2");
      servers.push_back(ServerRecord("s3", "gamma"));
      return true;
    }));
    auto list = co_await cache_->ServerList(bg_);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"alpha", "beta", "gamma"}));
    auto alpha = co_await cache_->Server(bg_, "alpha");
    CO_ASSERT_TRUE(alpha.has_value());
    EXPECT_EQ(alpha->EndpointURLs, (std::vector<std::string>{"http://a:1", "http://a:2"}));
    EXPECT_TRUE((co_await cache_->Server(bg_, "gamma")).has_value());

    // Declining to change writes nothing.
    CO_ASSERT_NO_ERROR(co_await cache_->UpdateServerList(bg_, [](auto& servers) {
      // Clearing the vector before returning false shows that the edit touches only the callback's
      // copy; the stored list keeps its three servers.
      servers.clear();
      return false;
    }));
    EXPECT_EQ((co_await cache_->ServerList(bg_)).size(), 3u);
  });
}

// Text that does not decode is treated as an empty list and replaced by the callback's result,
// while a failed read ends the update with an error before the callback runs.
TEST_F(CacheTest, UpdateServerListRepairsAnUnreadableListButKeepsOneItCannotRead) {
  Set("proxy:servers:list", "garbage");
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->UpdateServerList(bg_, [](auto& servers) {
      EXPECT_TRUE(servers.empty());
      servers.push_back(ServerRecord("s1", "alpha"));
      return true;
    }));
    EXPECT_EQ(Names(co_await cache_->ServerList(bg_)), std::vector<std::string>{"alpha"});
  });
  // Exactly one entry: the update logged the bad text, and the ServerList call after it already
  // found a valid list.
  EXPECT_EQ(Logged("Failed to deserialize cached server list").size(), 1u);

  // A list that cannot be read at all (here: the key holds another type) is not overwritten.
  MakeWrongType("proxy:servers:list");
  // Records whether the callback ran, because an update that cannot read the current list must not
  // compute a new one.
  bool called = false;
  Run([&]() -> asio::awaitable<void> {
    Error err = co_await cache_->UpdateServerList(bg_, [&](auto&) {
      called = true;
      return true;
    });
    EXPECT_TRUE(err.Message().starts_with("failed to get server list: WRONGTYPE")) << err.Message();
  });
  EXPECT_FALSE(called);
  // The failed update added no key; alpha's key comes from the repair above.
  EXPECT_EQ(KeysMatching("proxy:servers:*"),
            (std::vector<std::string>{"proxy:servers:alpha", "proxy:servers:list"}));
}

// A time from any four-digit year (written by another service, or a clock gone wrong) leaves the
// list readable, so the next change keeps every entry instead of starting from an empty list.
TEST_F(CacheTest, ServerListWithTimesFromAnyYearStaysReadable) {
  // Both times lie outside what a signed 64-bit count of nanoseconds since 1970 can hold, roughly
  // the years 1677 to 2262, so decoding must not depend on such a range.
  Set("proxy:servers:list",
      R"([{"id":"s1","name":"ancient","is_available":true,"last_heartbeat":"0001-01-01T00:00:01Z",)"
      R"("is_quorvex_instance":false,"adapters":null},)"
      R"({"id":"s2","name":"future","is_available":true,"last_heartbeat":"9999-12-31T23:59:59Z",)"
      R"("is_quorvex_instance":false,"adapters":null}])");
  Run([&]() -> asio::awaitable<void> {
    auto list = co_await cache_->ServerList(bg_);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"ancient", "future"}));
    CO_ASSERT_NO_ERROR(co_await cache_->UpdateServerList(bg_, [](auto& servers) {
      servers.push_back(ServerRecord("s3", "new"));
      return true;
    }));
    // All three names appear only if the update began with both stored entries and could also
    // write their times back in a readable form.
    EXPECT_EQ(Names(co_await cache_->ServerList(bg_)),
              (std::vector<std::string>{"ancient", "future", "new"}));
  });
  EXPECT_TRUE(Logged("Failed to deserialize cached server list").empty());
}

}  // namespace
}  // namespace quorvex::proxy::service::testing
