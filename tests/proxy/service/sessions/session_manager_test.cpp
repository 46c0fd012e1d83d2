// The session store against the real Redis: the stored record, its expiry, the errors, and the
// last-activity refresh that must never undo another save.
#include "proxy/service/sessions/session_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "proxy/service/registry/cache_test_fixture.hpp"

namespace quorvex::proxy::service::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds session helpers to the cache fixture. Sessions are written through a `SessionManager` or
// directly as JSON under "session:" plus the id, and read back both ways.
class SessionStoreTest : public CacheTest {
 protected:
  SessionManager Store(common::Nanos ttl = 30min) {
    return SessionManager(redis_, quorvex::testing::CaptureLogger(sink_), ttl);
  }

  model::Session Create(SessionManager& store, std::string user) {
    return Run([&]() -> asio::awaitable<model::Session> {
      auto s = co_await store.CreateSession(bg_, user);
      EXPECT_TRUE(s.ok()) << s.error().Message();
      // EXPECT_TRUE does not stop the coroutine, so a failed creation yields an empty session
      // instead of dereferencing an error.
      co_return s.ok() ? *s : model::Session{};
    });
  }

  common::Result<model::Session> Load(SessionManager& store, std::string id) {
    return Run([&]() { return store.GetSession(bg_, id); });
  }

  // Stores a record whose last activity lies `age` in the past, with a short expiry so that a
  // restarted time to live shows.
  model::Session StoreAged(std::string id, std::chrono::seconds age) {
    model::Session s;
    s.ID = std::move(id);
    s.UserID = "alice";
    s.CreatedAt = std::chrono::system_clock::now() - 2h;
    s.LastActivity = std::chrono::system_clock::now() - age;
    // Lies 90 minutes in the past, as the session was created two hours ago. Tests still expect
    // such a record to load, so the stored expiry alone must not make it count as gone.
    s.ExpiresAt = s.CreatedAt + 30min;
    Run([&]() -> asio::awaitable<void> {
      CO_ASSERT_NO_ERROR(co_await redis_->Set(bg_, "session:" + s.ID,
                                              common::json::Marshal(model::ToJson(s)), 100s));
    });
    return s;
  }

  // Polls until `pred` holds or two seconds pass.
  template <class Pred>
  bool Eventually(Pred pred) {
    for (int i = 0; i < 200; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last check after 200 waits of 10 ms, for a change that arrived during the final sleep.
    return pred();
  }

  static boost::json::object Stored(const std::string& text) {
    return boost::json::parse(text).as_object();
  }
};

TEST_F(SessionStoreTest, CreateStoresTheRecordUnderItsTimeToLive) {
  auto store = Store(30min);
  auto s = Create(store, "alice");

  // The form of a random (version 4) UUID: the third group starts with 4, the fourth with 8, 9, a
  // or b.
  EXPECT_TRUE(std::regex_match(
      s.ID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << s.ID;
  EXPECT_NE(s.ID, Create(store, "alice").ID);
  EXPECT_EQ(s.UserID, "alice");
  EXPECT_EQ(s.LastActivity, s.CreatedAt);
  EXPECT_EQ(s.ExpiresAt - s.CreatedAt, 30min);

  auto stored = Stored(Get("session:" + s.ID));
  std::vector<std::string> keys;
  for (const auto& m : stored) keys.emplace_back(m.key());
  // Compares the order as well as the names, and shows that empty groups and an absent elicitation
  // are left out of the record.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "created_at", "last_activity",
                                            "expires_at"}));
  EXPECT_EQ(stored.at("created_at").as_string(), common::FormatRFC3339Nano(s.CreatedAt));
  // 30 minutes are 1800 seconds; the margin of 10 allows for time passing before the check.
  EXPECT_GT(TTLSeconds("session:" + s.ID), 1790);

  auto loaded = Load(store, s.ID);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(loaded->ID, s.ID);
  EXPECT_EQ(loaded->UserID, "alice");
  // Exact equality means that the text form of the time must lose no precision on the way through
  // Redis.
  EXPECT_EQ(loaded->CreatedAt, s.CreatedAt);
  EXPECT_EQ(loaded->ExpiresAt, s.ExpiresAt);
  EXPECT_TRUE(loaded->Groups.empty());
  EXPECT_FALSE(loaded->Elicitation);
}

TEST_F(SessionStoreTest, ZeroTimeToLiveNeverExpires) {
  auto store = Store(0s);
  auto s = Create(store, "bob");
  EXPECT_EQ(s.ExpiresAt, s.CreatedAt);
  // Redis reports -1 for a key that exists but has no expiry.
  EXPECT_EQ(TTLSeconds("session:" + s.ID), -1);
}

TEST_F(SessionStoreTest, UpdateKeepsGroupsAndTheElicitationWithItsRequestIdType) {
  auto store = Store();
  // Request ids may be numbers or strings, and 7 must not come back as "7".
  for (const auto& id : {boost::json::value(7), boost::json::value("req-7")}) {
    auto s = Create(store, "alice");
    s.Groups = {"team-a", "team-b"};
    model::ElicitationContext e;
    e.MCPServerID = "srv-1";
    e.MCPServerURL = "http://10.0.0.5:8080/mcp";
    e.MCPSessionID = "up-1";
    e.CreatedAt = std::chrono::system_clock::now();
    e.RequiresSecrets = true;
    e.PendingMCPCallRequestID = id;
    s.Elicitation = e;
    Run([&]() -> asio::awaitable<void> {
      CO_ASSERT_NO_ERROR(co_await store.UpdateSession(bg_, s));
    });

    auto stored = Stored(Get("session:" + s.ID));
    EXPECT_EQ(stored.at("elicitation_context").at("pending_mcp_call_request_id"), id);
    auto loaded = Load(store, s.ID);
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    EXPECT_EQ(loaded->Groups, s.Groups);
    ASSERT_TRUE(loaded->Elicitation);
    EXPECT_EQ(loaded->Elicitation->MCPServerURL, e.MCPServerURL);
    EXPECT_EQ(loaded->Elicitation->CreatedAt, e.CreatedAt);
    EXPECT_TRUE(loaded->Elicitation->RequiresSecrets);
    EXPECT_EQ(loaded->Elicitation->PendingMCPCallRequestID, id);
  }
}

TEST_F(SessionStoreTest, Failures) {
  auto store = Store();
  auto missing = Load(store, "no-such-id");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "session not found: no-such-id");
  EXPECT_TRUE(common::Is(missing.error(), ErrSessionNotFound));

  Set("session:garbled", "{not json");
  auto garbled = Load(store, "garbled");
  ASSERT_FALSE(garbled.ok());
  EXPECT_THAT(garbled.error().Message(),
              StartsWith("session not found: failed to unmarshal session: "));
  EXPECT_TRUE(common::Is(garbled.error(), ErrSessionNotFound));

  // Valid JSON of the wrong shape: `groups` is a string, not an array. It must fail the same way
  // as text that cannot be parsed.
  Set("session:wrong-shape", R"({"id":"wrong-shape","groups":"team-a"})");
  auto shape = Load(store, "wrong-shape");
  ASSERT_FALSE(shape.ok());
  EXPECT_THAT(shape.error().Message(),
              StartsWith("session not found: failed to unmarshal session: "));

  MakeWrongType("session:a-list");
  auto wrong = Load(store, "a-list");
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().Message(), StartsWith("failed to get session: WRONGTYPE"));
  // A record Redis cannot give is no proof that the session is gone.
  EXPECT_FALSE(common::Is(wrong.error(), ErrSessionNotFound));

  auto closed = *common::redis::Client::New(cfg_);
  closed->Close();
  others_.push_back(closed);
  SessionManager broken(closed, common::logger::Logger::Nop(), 30min);
  model::Session lost{.ID = "x"};
  auto err = Run([&]() { return broken.UpdateSession(bg_, lost); });
  EXPECT_THAT(err.Message(), StartsWith("failed to update session: "));
  auto created = Run([&]() { return broken.CreateSession(bg_, "alice"); });
  ASSERT_FALSE(created.ok());
  // Creation saves through the same path as an update, so its error carries the update's prefix.
  EXPECT_THAT(created.error().Message(), StartsWith("failed to update session: "));
}

TEST_F(SessionStoreTest, RecentActivityIsNotSaved) {
  auto store = Store();
  auto old = StoreAged("recent", 30s);
  auto before = Get("session:recent");
  auto loaded = Load(store, "recent");
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(loaded->LastActivity, old.LastActivity);
  // Leaves time for a wrongly started background save to reach Redis before the record is
  // compared.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Get("session:recent"), before);
  // The record was stored with 100 seconds to live; a restart would have raised this to about
  // 1800.
  EXPECT_LE(TTLSeconds("session:recent"), 100);
}

TEST_F(SessionStoreTest, ActivityAfterAMinuteIsSavedInTheBackground) {
  auto store = Store(30min);
  auto old = StoreAged("idle", 61s);
  auto loaded = Load(store, "idle");
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  // The old activity was 61 seconds ago, so a value more than 60 seconds later shows that the
  // caller gets the refreshed time without waiting for the save.
  EXPECT_GT(loaded->LastActivity, old.LastActivity + 60s);
  auto want = common::FormatRFC3339Nano(loaded->LastActivity);
  EXPECT_TRUE(Eventually(
      [&] { return Stored(Get("session:idle")).at("last_activity").as_string() == want; }));
  // Only a restarted expiry, 1800 seconds here, can exceed the 100 seconds the record was stored
  // with.
  EXPECT_GT(TTLSeconds("session:idle"), 1000);
  EXPECT_TRUE(Logged("Failed to update session last activity").empty());
}

// A session's time to live is restarted at most once per interval by one process.
TEST_F(SessionStoreTest, TouchesAreDueOncePerInterval) {
  auto store = Store(2s);
  // Two seconds to live give a tenth, 200 ms. For 24 hours a tenth would be 2.4 hours, but the
  // expected interval is one minute.
  EXPECT_EQ(store.TouchInterval(), 200ms);
  EXPECT_EQ(Store(24h).TouchInterval(), 1min);
  EXPECT_TRUE(store.TouchDue("a"));
  // Asking also claims the interval, so a second question straight away is refused. Each id is
  // counted separately, as "b" shows.
  EXPECT_FALSE(store.TouchDue("a"));
  EXPECT_TRUE(store.TouchDue("b"));
  // Just longer than the 200 ms interval, so "a" becomes due again.
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(store.TouchDue("a"));
  EXPECT_FALSE(store.TouchDue("a"));
  // Without a time to live there is nothing to restart.
  EXPECT_FALSE(Store(0s).TouchDue("a"));
}

// Holds the background saves back until the test lets them run, so that the test decides what
// happens between the read and the save.
struct HeldSaves {
  std::vector<asio::awaitable<void>> saves;
  BackgroundStarter Starter() {
    // The lambda keeps a pointer to this object, so it must outlive the manager and stay in place;
    // the tests declare it first. The executor is ignored, as a held save runs wherever the test
    // awaits it.
    return [this](const asio::any_io_executor&, asio::awaitable<void> aw) {
      saves.push_back(std::move(aw));
    };
  }
};

TEST_F(SessionStoreTest, BackgroundRefreshNeverUndoesAnotherSave) {
  HeldSaves held;
  SessionManager store(redis_, quorvex::testing::CaptureLogger(sink_), 30min, held.Starter());
  StoreAged("grouped", 61s);
  StoreAged("ended", 61s);
  // Both reads queue a refresh based on the record as it was then. Before these run, one session
  // gains a group and the other is deleted, so writing back the old copy would lose the group or
  // bring the deleted session back.
  Run([&]() -> asio::awaitable<void> {
    auto s = co_await store.GetSession(bg_, "grouped");
    CO_ASSERT_TRUE(s.ok());
    s->Groups = {"team-a"};
    CO_ASSERT_NO_ERROR(co_await store.UpdateSession(bg_, *s));
    CO_ASSERT_TRUE((co_await store.GetSession(bg_, "ended")).ok());
    CO_ASSERT_TRUE((co_await redis_->Del(bg_, {"session:ended"})).ok());
    for (auto& save : held.saves) co_await std::move(save);
  });
  // Awaiting moved the coroutines out but left the vector's size alone, so this still counts the
  // queued saves: one per read, none for the update.
  ASSERT_EQ(held.saves.size(), 2u);
  auto stored = Stored(Get("session:grouped"));
  ASSERT_TRUE(stored.contains("groups")) << Get("session:grouped");
  EXPECT_EQ(stored.at("groups"), boost::json::value(boost::json::array{"team-a"}));
  EXPECT_EQ(Get("session:ended"), "<missing>");
  // Finding the session changed or deleted is a normal outcome, not a failure to log.
  EXPECT_TRUE(Logged("Failed to update session last activity").empty());
}

TEST_F(SessionStoreTest, FailedBackgroundSaveIsLogged) {
  HeldSaves held;
  // A separate client, so that closing it breaks only this manager and the fixture's own client
  // can still store the record.
  auto client = *common::redis::Client::New(cfg_);
  others_.push_back(client);
  SessionManager store(client, quorvex::testing::CaptureLogger(sink_), 30min, held.Starter());
  StoreAged("doomed", 61s);
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE((co_await store.GetSession(bg_, "doomed")).ok());
    // Closed after the read and before the save, so the read succeeds and only the background
    // write fails.
    client->Close();
    for (auto& save : held.saves) co_await std::move(save);
  });
  auto logged = Logged("Failed to update session last activity");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].at("level").as_string(), "warn");
  EXPECT_EQ(Field(logged[0], "session_id"), "doomed");
  EXPECT_THAT(Field(logged[0], "error"), StartsWith("failed to update session: "));
}

}  // namespace
}  // namespace quorvex::proxy::service::testing
