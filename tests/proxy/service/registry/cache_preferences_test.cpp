// A user's server switches, adapter choices and configured adapters.
#include "cache_test_fixture.hpp"

namespace quorvex::proxy::service::testing {
namespace {

using Strings = std::vector<std::string>;

// A server counts as enabled unless the user's stored map names it, so a user with no key at all
// gets true for every server and an empty DisabledServers. The test switches s1 off, checks the
// stored JSON and the reads, then switches it on again and checks that the entry is gone.
TEST_F(CacheTest, ServersAreEnabledUntilSwitchedOff) {
  const std::string key = "proxy:user_server_prefs:u1";
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await cache_->IsServerEnabled(bg_, "u1", "s1"));
    auto prefs = co_await cache_->UserServerPreferences(bg_, "u1");
    CO_ASSERT_TRUE(prefs.ok());
    EXPECT_TRUE(prefs->DisabledServers.empty());
    CO_ASSERT_NO_ERROR(co_await cache_->SetServerEnabled(bg_, "u1", "s1", false));
  });
  EXPECT_EQ(Get(key), R"({"disabled_servers":{"s1":true}})");
  // Redis answers a TTL of -1 for a key without expiry, so a user's choice stays until it is
  // changed.
  EXPECT_EQ(TTLSeconds(key), -1);

  Run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await cache_->IsServerEnabled(bg_, "u1", "s1"));
    // The switch belongs to one user and one server: another server of u1 and the same server for
    // u2 both stay enabled.
    EXPECT_TRUE(co_await cache_->IsServerEnabled(bg_, "u1", "s2"));
    EXPECT_TRUE(co_await cache_->IsServerEnabled(bg_, "u2", "s1"));
    // Enabling a server that was never off stores the map unchanged.
    CO_ASSERT_NO_ERROR(co_await cache_->SetServerEnabled(bg_, "u1", "s2", true));
  });
  EXPECT_EQ(Get(key), R"({"disabled_servers":{"s1":true}})");

  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->SetServerEnabled(bg_, "u1", "s1", true));
    EXPECT_TRUE(co_await cache_->IsServerEnabled(bg_, "u1", "s1"));
  });
  // Enabling erases the entry instead of storing false, and the key itself remains with an empty
  // map.
  EXPECT_EQ(Get(key), R"({"disabled_servers":{}})");
  EXPECT_TRUE(Problems().empty());
}

// Each stored text goes through both reads and one write. Absent, null and false all mean enabled,
// while text that is not JSON or has the wrong shape makes UserServerPreferences and
// SetServerEnabled fail, though IsServerEnabled still answers true.
TEST_F(CacheTest, StoredSwitchValuesAreReadTolerantly) {
  struct Case {
    const char* stored;
    bool wantEnabled;
    const char* wantError;  // prefix of the read error; "" for none
  };
  const Case cases[] = {
      {R"({"disabled_servers":{"s1":true}})", false, ""},
      {R"({"disabled_servers":{"s1":false}})", true, ""},
      {R"({"disabled_servers":null})", true, ""},
      {R"({})", true, ""},
      {"null", true, ""},
      {"not json", true, "failed to unmarshal user server preferences: "},
      {R"({"disabled_servers":["s1"]})", true, "failed to unmarshal user server preferences: "},
  };
  const std::string key = "proxy:user_server_prefs:u1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The value has to be set anew for every case, because SetServerEnabled at the end of a
    // readable case rewrites the same key.
    Set(key, c.stored);
    // Log entries pile up over the cases, so each case compares with the count taken before its
    // own calls.
    const auto warningsBefore =
        Logged("Failed to get user server preferences, defaulting to enabled").size();
    Run([&]() -> asio::awaitable<void> {
      EXPECT_EQ(co_await cache_->IsServerEnabled(bg_, "u1", "s1"), c.wantEnabled);
      auto prefs = co_await cache_->UserServerPreferences(bg_, "u1");
      // Every string starts with "", so for the readable cases this check passes whatever the
      // message is; the comparison of ok() with an empty wantError is what proves success there.
      EXPECT_TRUE(prefs.error().Message().starts_with(c.wantError)) << prefs.error().Message();
      EXPECT_EQ(prefs.ok(), *c.wantError == '\0');
      // The write comes last so that both reads see the text exactly as stored. It must read the
      // old map first, which is why it fails with the same unmarshal error as the read.
      Error set = co_await cache_->SetServerEnabled(bg_, "u1", "s2", false);
      EXPECT_TRUE(set.Message().starts_with(c.wantError)) << set.Message();
      EXPECT_EQ(!set, *c.wantError == '\0');
    });
    auto warned = Logged("Failed to get user server preferences, defaulting to enabled");
    if (*c.wantError) {
      // An unreadable value is reported, answered as enabled and not repaired.
      ASSERT_EQ(warned.size(), warningsBefore + 1);
      // Three calls ran but only one warning was added, and its server_id is s1, so it comes from
      // IsServerEnabled and not from the write for s2.
      EXPECT_EQ(Field(warned.back(), "user_id"), "u1");
      EXPECT_EQ(Field(warned.back(), "server_id"), "s1");
      EXPECT_EQ(Get(key), c.stored);
    } else {
      EXPECT_EQ(warned.size(), warningsBefore);
    }
  }
  // Here Redis itself refuses the read, so the error carries the "get" prefix and not the
  // "unmarshal" one. IsServerEnabled falls back to enabled for this kind of failure too.
  MakeWrongType(key);
  Run([&]() -> asio::awaitable<void> {
    auto prefs = co_await cache_->UserServerPreferences(bg_, "u1");
    EXPECT_TRUE(
        prefs.error().Message().starts_with("failed to get user server preferences: WRONGTYPE"))
        << prefs.error().Message();
    EXPECT_TRUE(co_await cache_->IsServerEnabled(bg_, "u1", "s1"));
  });
}

// An empty list and no list are stored differently, as [] and null, but both read back as an empty
// list. Names are neither sorted nor deduplicated on the way.
TEST_F(CacheTest, PreferredAdaptersAreStoredAsGiven) {
  struct Case {
    const char* name;
    std::optional<Strings> set;
    std::string wantStored;
    Strings wantRead;
  };
  const Case cases[] = {
      {"empty list", Strings{}, "[]", {}},
      {"no list", std::nullopt, "null", {}},
      {"names unchecked, order and repeats kept",
       Strings{"slack", "github", "slack"},
       R"(["slack","github","slack"])",
       {"slack", "github", "slack"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run([&]() -> asio::awaitable<void> {
      CO_ASSERT_NO_ERROR(co_await cache_->SetPreferredAdapters(bg_, "u1", "s1", c.set));
      auto read = co_await cache_->PreferredAdapters(bg_, "u1", "s1");
      CO_ASSERT_TRUE(read.ok());
      EXPECT_EQ(*read, c.wantRead);
    });
    EXPECT_EQ(Get("adapters:u1:s1"), c.wantStored);
    EXPECT_EQ(TTLSeconds("adapters:u1:s1"), -1);
  }
  Run([&]() -> asio::awaitable<void> {
    // A server without a stored choice is a success with an empty list, not an error.
    auto missing = co_await cache_->PreferredAdapters(bg_, "u1", "other");
    CO_ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(missing->empty());
  });
  // Three ways to be unreadable: an object in place of an array, an element that is not a string,
  // and truncated JSON. Unlike the server switch, this read passes the failure to its caller.
  for (const char* bad : {"{\"a\":1}", "[1]", "[\"a\""}) {
    Set("adapters:u1:s1", bad);
    Run([&]() -> asio::awaitable<void> {
      auto read = co_await cache_->PreferredAdapters(bg_, "u1", "s1");
      EXPECT_TRUE(read.error().Message().starts_with("failed to unmarshal preferred adapters: "))
          << bad << ": " << read.error().Message();
    });
  }
}

// Builds a secret spec from the two fields that the cases vary; the injection method is the same
// for all of them.
common::vault::SecretSpec Spec(std::string name, std::string adapter) {
  common::vault::SecretSpec s;
  s.Name = std::move(name);
  s.Adapter = std::move(adapter);
  s.Injection.Method = "header";
  return s;
}

// ConfiguredAdapters takes the template's specs in order and keeps an adapter the first time one
// of its secret names is a key in the data. With specs b1/B, a1/A, b2/B and data holding a1 and
// b2, B comes first although b1 is not stored, so the order follows the adapters' first appearance
// in the template.
TEST(ConfiguredAdapters, AdaptersWithAtLeastOneStoredSecretInTemplateOrder) {
  struct Case {
    const char* name;
    std::optional<std::vector<common::vault::SecretSpec>> specs;  // nullopt: no template
    std::optional<const char*> data;                              // nullopt: no secret data
    Strings want;
  };
  const Case cases[] = {
      {"no template", std::nullopt, R"({"token":"x"})", {}},
      {"no secret data", std::vector{Spec("token", "A")}, std::nullopt, {}},
      {"only the adapter whose secret is stored",
       std::vector{Spec("token", "A"), Spec("key", "B")},
       R"({"token":"x"})",
       {"A"}},
      {"specs without adapters take no part",
       std::vector{Spec("token", ""), Spec("key", "")},
       R"({"token":"x","key":"y"})",
       {}},
      {"the value is not looked at", std::vector{Spec("token", "A")}, R"({"token":null})", {"A"}},
      {"any one of an adapter's secrets is enough; order of first appearance",
       std::vector{Spec("b1", "B"), Spec("a1", "A"), Spec("b2", "B")},
       R"({"a1":"x","b2":"y"})",
       {"B", "A"}},
      {"each adapter once",
       std::vector{Spec("a1", "A"), Spec("a2", "A")},
       R"({"a1":"x","a2":"y"})",
       {"A"}},
      {"secrets not in the template are ignored",
       std::vector{Spec("a1", "A")},
       R"({"other":"x"})",
       {}},
  };
  for (const auto& c : cases) {
    std::optional<common::vault::SecretTemplate> tmpl;
    // A case without specs leaves the template itself absent, which differs from a template with
    // an empty Secrets list.
    if (c.specs) {
      tmpl.emplace();
      tmpl->Secrets = *c.specs;
    }
    std::optional<boost::json::object> data;
    if (c.data) data = boost::json::parse(*c.data).as_object();
    EXPECT_EQ(CacheManager::ConfiguredAdapters(tmpl, data), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorvex::proxy::service::testing
