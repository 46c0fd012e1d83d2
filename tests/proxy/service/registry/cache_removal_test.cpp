// Removal of a server and its cascade over items, user caches and the template.
#include "cache_test_fixture.hpp"
#include "common/json/json.hpp"

namespace quorvex::proxy::service::testing {
namespace {

using model::ServerStartedEvent;
using Strings = std::vector<std::string>;

// Adds a filled registry to the cache fixture, and two ways to look at the result: ServerNames
// goes through the cache's own read, while ItemOwners parses the raw Redis values and so does not
// depend on the cache's readers.
class CacheRemovalTest : public CacheTest {
 protected:
  // Servers "a" (id a-1), "ab" (id ab-1) and "b" (id b-1), each with a tool, a prompt, a
  // resource, a resource template and a secret template; users u1 and u2 with items of "a" and
  // "ab".
  void SeedRegistry() {
    // One template serves all three servers, since the tests only look at which keys exist.
    // Templates are stored by server ID, everything else by server name, so a removal by name has
    // to find the ID first.
    common::vault::SecretTemplate tmpl;
    tmpl.Name = "t";
    Run([&]() -> asio::awaitable<void> {
      CO_ASSERT_NO_ERROR(co_await cache_->CacheServerList(
          bg_, {ServerRecord("a-1", "a"), ServerRecord("ab-1", "ab"), ServerRecord("b-1", "b")}));
      CO_ASSERT_NO_ERROR(co_await cache_->CacheToolList(
          bg_, {ToolOf("t-a", "a"), ToolOf("t-ab", "ab"), ToolOf("t-b", "b")}));
      // The prompt name "p" is shared by "a" and "ab", so filtering by item name or by a prefix of
      // the server name would show up as a wrong owner list.
      CO_ASSERT_NO_ERROR(co_await cache_->CachePromptList(
          bg_, {PromptOf("p", "a"), PromptOf("p", "ab"), PromptOf("p", "b")}));
      CO_ASSERT_NO_ERROR(co_await cache_->CacheResourceList(
          bg_, {ResourceOf("r", "a"), ResourceOf("r", "ab"), ResourceOf("r2", "b")}));
      CO_ASSERT_NO_ERROR(co_await cache_->CacheResourceTemplateList(
          bg_, {TemplateOf("r/{x}", "a"), TemplateOf("r/{x}", "ab"), TemplateOf("s/{x}", "b")}));
      for (const char* id : {"a-1", "ab-1", "b-1"}) {
        CO_ASSERT_NO_ERROR(co_await cache_->CacheTemplate(bg_, id, tmpl));
      }
      for (const char* user : {"u1", "u2"}) {
        // The two tools of "a" stand on either side of the one of "ab", so the filter must drop
        // entries that are not next to each other and keep what lies between.
        CO_ASSERT_NO_ERROR(co_await cache_->CacheUserTools(
            bg_, user, {ToolOf("x", "a"), ToolOf("x", "ab"), ToolOf("y", "a")}));
        CO_ASSERT_NO_ERROR(co_await cache_->CacheUserPrompts(
            bg_, user, {PromptOf("x", "a"), PromptOf("x", "ab")}));
        CO_ASSERT_NO_ERROR(co_await cache_->CacheUserResources(
            bg_, user, {ResourceOf("r-a", "a"), ResourceOf("r-ab", "ab")}));
        CO_ASSERT_NO_ERROR(co_await cache_->CacheUserResourceTemplates(
            bg_, user, {TemplateOf("r/{x}", "a"), TemplateOf("r/{x}", "ab")}));
      }
    });
  }

  Strings ServerNames() {
    return Run([&]() -> asio::awaitable<Strings> {
      Strings out;
      for (const auto& s : co_await cache_->ServerList(bg_)) out.push_back(s.Name);
      co_return out;
    });
  }

  // Server names of every item in every list, shared and per user, by key.
  std::map<std::string, Strings> ItemOwners() {
    std::map<std::string, Strings> out;
    for (const auto& key : KeysMatching("proxy:*")) {
      // Shared lists have "list" in their key and user caches have "user_"; keys such as
      // proxy:templates:a-1 have neither and are left out.
      if (key.find("list") == std::string::npos && key.find("user_") == std::string::npos) continue;
      // The server list also matches "list", but its records have no server_name member, and at()
      // would throw on them.
      if (key.starts_with("proxy:servers:")) continue;
      auto v = common::json::Parse(Get(key));
      if (!v.ok() || !v->is_array()) {
        // A marker in place of owners keeps a damaged value visible in comparisons instead of
        // dropping its key.
        out[key] = {"<unreadable>"};
        continue;
      }
      for (const auto& item : v->as_array()) {
        // The map entry is created by the first item, so a key holding [] does not appear in the
        // result, just like a missing key.
        out[key].emplace_back(item.as_object().at("server_name").as_string());
      }
    }
    return out;
  }
};

// RemoveServer gets only the name. From it the list entry, the server's own key, the matching
// items in shared and per-user caches and the template of that server's ID must all go, with "ab"
// as the near miss that has to survive.
TEST_F(CacheRemovalTest, RemovingAServerCascadesOverEverythingOfItsNameOnly) {
  SeedRegistry();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->RemoveServer(bg_, "a"));
  });

  EXPECT_EQ(ServerNames(), (Strings{"ab", "b"}));
  EXPECT_EQ(Get("proxy:servers:a"), "<missing>");
  EXPECT_NE(Get("proxy:servers:ab"), "<missing>");
  // "ab" is not "a": exact name comparison everywhere.
  const std::map<std::string, Strings> want{
      {"proxy:tools:list", {"ab", "b"}},
      {"proxy:prompts:list", {"ab", "b"}},
      {"proxy:resources:list", {"ab", "b"}},
      {"proxy:user_tools:u1", {"ab"}},
      {"proxy:user_tools:u2", {"ab"}},
      {"proxy:user_prompts:u1", {"ab"}},
      {"proxy:user_prompts:u2", {"ab"}},
      {"proxy:user_resources:u1", {"ab"}},
      {"proxy:user_resources:u2", {"ab"}},
      {"proxy:resource_templates:list", {"ab", "b"}},
      {"proxy:user_resource_templates:u1", {"ab"}},
      {"proxy:user_resource_templates:u2", {"ab"}},
  };
  // Comparing the whole map also catches a list that vanished or one that holds an item too many.
  EXPECT_EQ(ItemOwners(), want);
  EXPECT_EQ(KeysMatching("proxy:templates:*"),
            (Strings{"proxy:templates:ab-1", "proxy:templates:b-1"}));
  EXPECT_TRUE(Problems().empty()) << ::testing::PrintToString(Problems());

  auto removedTemplate = Logged("Removed template cache for server");
  ASSERT_EQ(removedTemplate.size(), 1u);
  EXPECT_EQ(Field(removedTemplate[0], "level"), "debug");
  // The ID a-1 was not passed in; it was taken from the list entry named "a".
  EXPECT_EQ(Field(removedTemplate[0], "server_id"), "a-1");
  EXPECT_EQ(Field(removedTemplate[0], "server_name"), "a");
  auto done = Logged("Cascade deleted items for removed server");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(Field(done[0], "level"), "info");
  EXPECT_EQ(Field(done[0], "server_name"), "a");
}

// With the list missing, empty, null or broken, RemoveServer succeeds without touching anything.
// Even the server's own key and its template stay, although both could be found in Redis.
TEST_F(CacheRemovalTest, NothingHappensWithoutAReadableNonEmptyList) {
  for (const char* list : {"", "[]", "null", "[{broken"}) {
    SCOPED_TRACE(list);
    // Each round starts from an empty database, so changes made to the list in the round before
    // cannot leak in.
    Run([&]() -> asio::awaitable<void> { (void)co_await redis_->Do(bg_, {"FLUSHDB"}); });
    SeedRegistry();
    // The empty string stands for a missing key and is turned into a delete; the other texts are
    // stored as they are.
    if (*list) {
      Set("proxy:servers:list", list);
    } else {
      Run([&]() -> asio::awaitable<void> {
        (void)co_await redis_->Del(bg_, {"proxy:servers:list"});
      });
    }
    auto owners = ItemOwners();
    Run([&]() -> asio::awaitable<void> {
      CO_ASSERT_NO_ERROR(co_await cache_->RemoveServer(bg_, "a"));
    });
    EXPECT_NE(Get("proxy:servers:a"), "<missing>");
    EXPECT_NE(Get("proxy:templates:a-1"), "<missing>");
    EXPECT_EQ(ItemOwners(), owners);
  }
  EXPECT_TRUE(Logged("Cascade deleted items for removed server").empty());
}

// The early exit depends on the list being empty, not on the name being found. As the list has
// other servers here, the cascade runs for "old" and deletes its leftover key.
TEST_F(CacheRemovalTest, ANameNotInTheListStillRunsTheCascade) {
  SeedRegistry();
  // A per-server key left behind by an earlier list.
  Set("proxy:servers:old", common::json::Marshal(model::ToJson(ServerRecord("old-1", "old"))));
  Set("proxy:templates:old-1", "{}");
  const std::string listBefore = Get("proxy:servers:list");
  const auto owners = ItemOwners();

  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->RemoveServer(bg_, "old"));
  });

  // Nothing matched, so the stored list text is the same as before.
  EXPECT_EQ(Get("proxy:servers:list"), listBefore);
  EXPECT_EQ(Get("proxy:servers:old"), "<missing>");
  EXPECT_EQ(Get("proxy:templates:old-1"), "{}");  // not in the list: its ID is unknown
  EXPECT_EQ(ItemOwners(), owners);
  EXPECT_EQ(Logged("Cascade deleted items for removed server").size(), 1u);
  EXPECT_TRUE(Logged("Removed template cache for server").empty());
}

// The list holds x-1/dup, k-1/keep, x-2/dup. Both "dup" entries are dropped, but the ID for the
// template delete is taken from the first match, x-1, so the template of x-2 remains.
TEST_F(CacheRemovalTest, TwoEntriesOfOneNameBothGoButOnlyTheFirstTemplate) {
  common::vault::SecretTemplate tmpl;
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CacheServerList(
        bg_,
        {ServerRecord("x-1", "dup"), ServerRecord("k-1", "keep"), ServerRecord("x-2", "dup")}));
    CO_ASSERT_NO_ERROR(co_await cache_->CacheTemplate(bg_, "x-1", tmpl));
    CO_ASSERT_NO_ERROR(co_await cache_->CacheTemplate(bg_, "x-2", tmpl));
    CO_ASSERT_NO_ERROR(co_await cache_->RemoveServer(bg_, "dup"));
  });
  EXPECT_EQ(ServerNames(), Strings{"keep"});
  EXPECT_EQ(KeysMatching("proxy:templates:*"), Strings{"proxy:templates:x-2"});
}

// Damage of four kinds, a missing list, broken JSON, a key of the wrong type and a broken user
// cache, must not stop the cascade or make RemoveServer fail.
TEST_F(CacheRemovalTest, BrokenListsAndUserCachesAreLoggedAndSkipped) {
  SeedRegistry();
  Run([&]() -> asio::awaitable<void> { (void)co_await redis_->Del(bg_, {"proxy:tools:list"}); });
  Set("proxy:prompts:list", "{broken");
  MakeWrongType("proxy:resources:list");
  Set("proxy:user_tools:u1", "not json");

  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->RemoveServer(bg_, "a"));
  });

  // A missing list is not created as an empty one.
  EXPECT_EQ(Get("proxy:tools:list"), "<missing>");
  EXPECT_EQ(Get("proxy:prompts:list"), "{broken");
  EXPECT_EQ(Get("proxy:user_tools:u1"), "not json");
  const auto owners = ItemOwners();
  // The other caches are still filtered: one user's broken tools cache affects neither the other
  // user nor the same user's prompts.
  EXPECT_EQ(owners.at("proxy:user_tools:u2"), Strings{"ab"});
  EXPECT_EQ(owners.at("proxy:user_prompts:u1"), Strings{"ab"});
  // Three problems for four damaged keys: the deleted tools list counts as nothing to filter and
  // is not logged.
  EXPECT_EQ(Problems(),
            (Strings{"Failed to unmarshal cached prompts",
                     "Failed to get cached resources from Redis", "Failed to filter user cache"}));
  auto filter = Logged("Failed to filter user cache");
  ASSERT_EQ(filter.size(), 1u);
  EXPECT_EQ(Field(filter[0], "key"), "proxy:user_tools:u1");
  EXPECT_EQ(Field(filter[0], "server_name"), "a");
  EXPECT_EQ(ServerNames(), (Strings{"ab", "b"}));
}

// A failed fetch looks like an empty list to RemoveServer, so the caller gets no error and only
// the log shows the failure.
TEST_F(CacheRemovalTest, AListThatCannotBeFetchedMeansNothingToRemove) {
  SeedRegistry();
  auto broken = BrokenCache();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await broken->RemoveServer(bg_, "a"));
  });
  EXPECT_EQ(Logged("Failed to get cached server list").size(), 1u);
  // Read through the working cache_, which shows that all three servers are still stored.
  EXPECT_EQ(ServerNames(), (Strings{"a", "ab", "b"}));
}

}  // namespace
}  // namespace quorvex::proxy::service::testing
