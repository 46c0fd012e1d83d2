// Shared and per-user item lists and the secret templates.
#include <functional>

#include "cache_test_fixture.hpp"
#include "common/json/json.hpp"

namespace quorvex::proxy::service::testing {
namespace {

using model::Prompt;
using model::Resource;
using model::Tool;
using Strings = std::vector<std::string>;

// Number of items found (for a template: 1), or nullopt when not found.
using Reader = std::function<asio::awaitable<std::optional<std::size_t>>(CacheManager&)>;

// Writes and reads the shared lists, the per-user lists and the secret templates through the cache
// manager, and checks them against the raw Redis text, the expiry and the log. Shared merges drop
// all old items of the server being merged, while user merges replace only items of the same
// identity and keep the rest. Tables of lambdas put the different item types through the same
// steps. For them `SizeOf` reduces a list to its size, keeping a list that was not found (nullopt)
// apart from an empty one (0).
template <class T>
std::optional<std::size_t> SizeOf(const std::optional<std::vector<T>>& v) {
  return v ? std::optional<std::size_t>(v->size()) : std::nullopt;
}

// Puts every reader through four states of its key; only a readable value may be found, and only
// the two broken states may log.
TEST_F(CacheTest, EveryReaderTurnsProblemsIntoNotFound) {
  struct ReaderCase {
    const char* key;
    Reader read;
    // The level applies only when Redis refuses the read: the two tool readers warn and the others
    // log an error. Decode failures are errors for all of them.
    const char* redisLevel;
    const char* redisFailed;
    const char* decodeFailed;
    std::pair<const char*, const char*> field;  // besides "error"; key empty when none
    const char* stored;                         // a readable value with one entry
  };
  const ReaderCase readers[] = {
      {"proxy:tools:list",
       [](CacheManager& c) -> asio::awaitable<std::optional<std::size_t>> {
         co_return SizeOf(co_await c.Tools(Context::Background()));
       },
       "warn",
       "Failed to get cached tool list",
       "Failed to deserialize cached tool list",
       {"", ""},
       R"([{"name":"t","server_name":"s"}])"},
      {"proxy:prompts:list",
       [](CacheManager& c) -> asio::awaitable<std::optional<std::size_t>> {
         co_return SizeOf(co_await c.Prompts(Context::Background()));
       },
       "error",
       "Failed to get cached prompts from Redis",
       "Failed to unmarshal cached prompts",
       {"", ""},
       R"([{"name":"p"}])"},
      {"proxy:resources:list",
       [](CacheManager& c) -> asio::awaitable<std::optional<std::size_t>> {
         co_return SizeOf(co_await c.Resources(Context::Background()));
       },
       "error",
       "Failed to get cached resources from Redis",
       "Failed to unmarshal cached resources",
       {"", ""},
       R"([{"uri":"file:///a"}])"},
      {"proxy:user_tools:u1",
       [](CacheManager& c) -> asio::awaitable<std::optional<std::size_t>> {
         co_return SizeOf(co_await c.UserTools(Context::Background(), "u1"));
       },
       "warn",
       "Failed to get cached user tools",
       "Failed to deserialize cached user tools",
       {"user_id", "u1"},
       R"([{"name":"t"}])"},
      {"proxy:user_prompts:u1",
       [](CacheManager& c) -> asio::awaitable<std::optional<std::size_t>> {
         co_return SizeOf(co_await c.UserPrompts(Context::Background(), "u1"));
       },
       "error",
       "Failed to get user cached prompts from Redis",
       "Failed to unmarshal user cached prompts",
       {"user_id", "u1"},
       R"([{"name":"p"}])"},
      {"proxy:user_resources:u1",
       [](CacheManager& c) -> asio::awaitable<std::optional<std::size_t>> {
         co_return SizeOf(co_await c.UserResources(Context::Background(), "u1"));
       },
       "error",
       "Failed to get user cached resources from Redis",
       "Failed to unmarshal user cached resources",
       {"user_id", "u1"},
       R"([{"uri":"x"}])"},
      {"proxy:resource_templates:list",
       [](CacheManager& c) -> asio::awaitable<std::optional<std::size_t>> {
         co_return SizeOf(co_await c.ResourceTemplates(Context::Background()));
       },
       "error",
       "Failed to get cached resource templates from Redis",
       "Failed to unmarshal cached resource templates",
       {"", ""},
       R"([{"uri_template":"demo://{id}"}])"},
      {"proxy:user_resource_templates:u1",
       [](CacheManager& c) -> asio::awaitable<std::optional<std::size_t>> {
         co_return SizeOf(co_await c.UserResourceTemplates(Context::Background(), "u1"));
       },
       "error",
       "Failed to get user cached resource templates from Redis",
       "Failed to unmarshal user cached resource templates",
       {"user_id", "u1"},
       R"([{"uri_template":"demo://{id}"}])"},
      {"proxy:templates:srv",
       [](CacheManager& c) -> asio::awaitable<std::optional<std::size_t>> {
         auto t = co_await c.Template(Context::Background(), "srv");
         // A template has no item count, so 1 stands for found, which matches the one-entry lists
         // of the other readers.
         co_return t ? std::optional<std::size_t>(1) : std::nullopt;
       },
       "error",
       "Failed to get cached template from Redis",
       "Failed to unmarshal cached template",
       {"server_id", "srv"},
       R"({"name":"tpl","secrets":[]})"},
  };
  // The position is what the trace prints, so "case 2" means Unreadable.
  enum class Stored { Missing, Readable, Unreadable, WrongType };
  for (const auto& r : readers) {
    for (Stored stored :
         {Stored::Missing, Stored::Readable, Stored::Unreadable, Stored::WrongType}) {
      SCOPED_TRACE(std::string(r.key) + " / case " + std::to_string(static_cast<int>(stored)));
      // Starting from a deleted key keeps a case from seeing the value left by the one before. The
      // result is ignored because the key may well be absent.
      Run([&]() -> asio::awaitable<void> { (void)co_await redis_->Del(bg_, {r.key}); });
      if (stored == Stored::Readable) Set(r.key, r.stored);
      // The array is never closed, so this is not valid JSON and fails for the lists and for the
      // single template alike.
      if (stored == Stored::Unreadable) Set(r.key, "[{\"name\": 7}");
      if (stored == Stored::WrongType) MakeWrongType(r.key);
      // Counted after the key is prepared, so that only entries logged by the read itself make a
      // difference.
      const auto before = Entries().size();

      auto found = Run([&]() { return r.read(*cache_); });

      auto entries = Entries();
      EXPECT_EQ(found, stored == Stored::Readable ? std::optional<std::size_t>(1) : std::nullopt);
      // An absent key is an ordinary cache miss and must stay silent, or every cold start would
      // fill the log.
      if (stored == Stored::Missing || stored == Stored::Readable) {
        EXPECT_EQ(entries.size(), before);
        continue;
      }
      // Exactly one entry per failure, and the check has to be fatal because the next line takes
      // the last entry.
      ASSERT_EQ(entries.size(), before + 1);
      const auto& e = entries.back();
      if (stored == Stored::WrongType) {
        EXPECT_EQ(Field(e, "level"), r.redisLevel);
        EXPECT_EQ(Field(e, "msg"), r.redisFailed);
        // WRONGTYPE is how Redis begins its reply when a command meets a key of another type; the
        // field must start with it, without a prefix of the cache's own.
        EXPECT_TRUE(Field(e, "error").starts_with("WRONGTYPE")) << Field(e, "error");
      } else {
        EXPECT_EQ(Field(e, "level"), "error");
        EXPECT_EQ(Field(e, "msg"), r.decodeFailed);
        // The decoder's wording is left open; only the presence of an error is required.
        EXPECT_NE(Field(e, "error"), "<absent>");
      }
      // An empty key begins with the terminating zero, which reads as false, so the shared lists
      // skip this check while "user_id" and "server_id" run it.
      if (*r.field.first) EXPECT_EQ(Field(e, r.field.first), r.field.second);
    }
  }
}

// Compares the stored text byte for byte, since other processes read the same keys and depend on
// the field order, the escaping and the handling of empty fields.
TEST_F(CacheTest, FullReplacementStoresListsInOrderAndEachToolByName) {
  Tool t1 = ToolOf("search", "alpha", "finds <things> & more");
  // Only this tool has a schema and a description; `t2` leaves both unset to show what happens to
  // empty fields.
  t1.InputSchema = boost::json::parse(R"({"type":"object"})");
  Tool t2 = ToolOf("fetch", "beta");
  Prompt p = PromptOf("greet", "alpha");
  Resource r = ResourceOf("file:///readme", "alpha", "readme");

  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CacheToolList(bg_, {t1, t2}));
    CO_ASSERT_NO_ERROR(co_await cache_->CachePromptList(bg_, {p}));
    CO_ASSERT_NO_ERROR(co_await cache_->CacheResourceList(bg_, {r}));
  });
  const std::string t1Json =
      R"({"name":"search","description":"finds \u003cthings\u003e \u0026 more",)"
      R"("inputSchema":{"type":"object"},"server_name":"alpha"})";
  // A tool's unset description and schema are left out altogether, whereas the prompt and the
  // resource below write their empty fields as "" or null.
  const std::string t2Json = R"({"name":"fetch","server_name":"beta"})";
  // The list holds the very same texts as the per-tool keys, in the order given and not sorted by
  // name.
  EXPECT_EQ(Get("proxy:tools:list"), "[" + t1Json + "," + t2Json + "]");
  EXPECT_EQ(Get("proxy:tool:search"), t1Json);
  EXPECT_EQ(Get("proxy:tool:fetch"), t2Json);
  EXPECT_EQ(Get("proxy:prompts:list"),
            R"([{"name":"greet","title":"","description":"","arguments":null,)"
            R"("server_name":"alpha","namespace":""}])");
  EXPECT_EQ(Get("proxy:resources:list"),
            R"([{"uri":"file:///readme","name":"readme","title":"","description":"",)"
            R"("mime_type":"","namespace":"","server_name":"alpha"}])");
  for (const char* key : {"proxy:tools:list", "proxy:tool:search", "proxy:prompts:list"}) {
    // Redis answers -1 for a key that exists without an expiry, so these entries stay until
    // something replaces or removes them.
    EXPECT_EQ(TTLSeconds(key), -1) << key;
  }
}

// Each case stores a starting list, merges one server's items into it and compares the whole
// result, so items of the other server are checked as well.
TEST_F(CacheTest, MergingOneServerReplacesAllOfItsSharedItems) {
  struct Case {
    const char* name;
    std::string stored;  // "" = missing
    std::string server;
    std::vector<Tool> incoming;
    // Written as name, server and description, as in "search|alpha|new".
    Strings want;
    bool wantWarning = false;
  };
  // Three tools, two of them named "search" on different servers, so a merge that matched by name
  // alone would take beta's tool along with alpha's.
  const std::string twoServers = common::json::Marshal(model::ToJson(std::vector<Tool>{
      ToolOf("search", "alpha", "old"), ToolOf("old-only", "alpha"), ToolOf("search", "beta")}));
  // The expected lists are in sorted order: in the third case "old-only" comes before "search"
  // although the stored list has them the other way round.
  const Case cases[] = {
      {"empty new list drops the server's items", twoServers, "alpha", {}, {"search|beta|"}},
      {"every old item of the server goes, whatever its name",
       twoServers,
       "alpha",
       {ToolOf("search", "alpha", "new")},
       {"search|alpha|new", "search|beta|"}},
      {"duplicates in the new list keep the later one",
       twoServers,
       "beta",
       {ToolOf("x", "beta", "first"), ToolOf("x", "beta", "second")},
       {"old-only|alpha|", "search|alpha|old", "x|beta|second"}},
      {"same tool name on two servers: both stay",
       "",
       "gamma",
       {ToolOf("search", "gamma")},
       {"search|gamma|"}},
      {"an unreadable list is rebuilt from the new items",
       "{broken",
       "alpha",
       {ToolOf("a", "alpha")},
       {"a|alpha|"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a case with an empty `stored` would start from the list of the case before it
    // and not from a missing key.
    Run([&]() -> asio::awaitable<void> { (void)co_await redis_->Del(bg_, {"proxy:tools:list"}); });
    if (!c.stored.empty()) Set("proxy:tools:list", c.stored);
    // The log keeps growing over the cases, so the warning is judged by the increase and not by
    // the total.
    const auto warningsBefore =
        Logged("failed to unmarshal existing items, will use new items").size();
    Run([&]() -> asio::awaitable<void> {
      CO_ASSERT_NO_ERROR(co_await cache_->MergeAndCacheTools(bg_, c.server, c.incoming));
      auto tools = co_await cache_->Tools(bg_);
      CO_ASSERT_TRUE(tools.has_value());
      // For the second case both alpha tools go, the new "search" comes in and beta's "search" is
      // untouched, which leaves two entries.
      EXPECT_EQ(Identities(*tools), c.want);
    });
    EXPECT_EQ(Logged("failed to unmarshal existing items, will use new items").size(),
              warningsBefore + (c.wantWarning ? 1 : 0));
  }
  // Merges keep the per-tool keys out of it.
  EXPECT_TRUE(KeysMatching("proxy:tool:*").empty());
  // Two servers' tools of the same name merged one after the other both stay.
  Run([&]() -> asio::awaitable<void> {
    // Builds on the list the last table case left, which holds only "a" of alpha; a case appended
    // to the table would change that starting point.
    CO_ASSERT_NO_ERROR(co_await cache_->MergeAndCacheTools(bg_, "beta", {ToolOf("a", "beta")}));
    auto tools = co_await cache_->Tools(bg_);
    CO_ASSERT_TRUE(tools.has_value());
    EXPECT_EQ(Identities(*tools), (Strings{"a|alpha|", "a|beta|"}));
  });
}

// Discovery merges a server's items again on every start event and every periodic pass, mostly
// unchanged: a new version would make every proxy process fetch and decode the list again.
TEST_F(CacheTest, MergesThatChangeNothingKeepTheListsVersion) {
  const std::vector<Tool> alpha{ToolOf("search", "alpha"), ToolOf("fetch", "alpha")};
  // The cases run in order on one list, so each `changes` value holds only after the cases above
  // it: once alpha's items are removed, removing them again changes nothing.
  struct Case {
    const char* name;
    std::string server;
    std::vector<Tool> items;
    bool changes;
  } cases[] = {
      {"the same items again", "alpha", alpha, false},
      {"one item changed", "alpha", {ToolOf("search", "alpha", "new"), alpha[1]}, true},
      {"the server's items removed", "alpha", {}, true},
      {"a server without items removed again", "alpha", {}, false},
      {"another server's items", "beta", alpha, true},
  };
  Run([&]() -> asio::awaitable<void> {
    // Creates the list and with it the version key that the first case compares against.
    CO_ASSERT_NO_ERROR(co_await cache_->MergeAndCacheTools(bg_, "alpha", alpha));
  });
  for (const auto& c : cases) {
    const std::string before = Get("proxy:version:tools");
    // If the key were missing both before and after, the unchanged cases would pass without having
    // tested anything.
    ASSERT_NE(before, "<missing>") << c.name;
    Run([&]() -> asio::awaitable<void> {
      CO_ASSERT_NO_ERROR(co_await cache_->MergeAndCacheTools(bg_, c.server, c.items));
    });
    // Checks both directions at once: the version has to move when the list changes and has to
    // stay when it does not.
    EXPECT_EQ(Get("proxy:version:tools") != before, c.changes) << c.name;
  }
}

TEST_F(CacheTest, PromptAndResourceMergesUseTheirOwnIdentities) {
  Run([&]() -> asio::awaitable<void> {
    // Two prompts of one name, then another server's prompt of that name, then an empty merge for
    // alpha: only beta's may be left, so the empty merge must not match by name alone.
    CO_ASSERT_NO_ERROR(co_await cache_->MergeAndCachePrompts(
        bg_, "alpha", {PromptOf("greet", "alpha", "1"), PromptOf("greet", "alpha", "2")}));
    CO_ASSERT_NO_ERROR(
        co_await cache_->MergeAndCachePrompts(bg_, "beta", {PromptOf("greet", "beta")}));
    CO_ASSERT_NO_ERROR(co_await cache_->MergeAndCachePrompts(bg_, "alpha", {}));
    auto prompts = co_await cache_->Prompts(bg_);
    CO_ASSERT_TRUE(prompts.has_value());
    EXPECT_EQ(Identities(*prompts), Strings{"greet|beta|"});

    // The same URI offered by two servers stays twice in the shared list.
    CO_ASSERT_NO_ERROR(co_await cache_->MergeAndCacheResources(
        bg_, "alpha",
        {ResourceOf("file:///a", "alpha", "1"), ResourceOf("file:///a", "alpha", "2")}));
    CO_ASSERT_NO_ERROR(
        co_await cache_->MergeAndCacheResources(bg_, "beta", {ResourceOf("file:///a", "beta")}));
    auto resources = co_await cache_->Resources(bg_);
    CO_ASSERT_TRUE(resources.has_value());
    // Alpha's second entry replaced its first, and beta's stands beside it because the shared
    // identity includes the server.
    EXPECT_EQ(Identities(*resources), (Strings{"file:///a|alpha|2", "file:///a|beta|"}));
  });
}

// Resource templates are identified by URI template and server everywhere: unlike a user's
// resources, the same template of two servers stays twice in a user's list too.
TEST_F(CacheTest, ResourceTemplateListsKeepTheirOrderAndMergeByTemplateAndServer) {
  // Fills the optional fields so that one template shows them stored and the other, built below,
  // shows them empty.
  model::ResourceTemplate described = TemplateOf("demo://text/{id}", "alpha", "text");
  described.Title = "Text";
  described.Description = "a <text> & more";
  described.MimeType = "text/plain";
  described.Annotations = boost::json::parse(R"({"audience":["user"],"priority":1})");
  Run([&]() -> asio::awaitable<void> {
    // "text" goes in before "blob", so the stored order below can only come from the input and not
    // from sorting.
    CO_ASSERT_NO_ERROR(co_await cache_->CacheResourceTemplateList(
        bg_, {described, TemplateOf("demo://blob/{id}", "beta", "blob")}));
  });
  // Unset strings are written as "", but the second template has no annotations field at all
  // because none were set.
  EXPECT_EQ(Get("proxy:resource_templates:list"),
            R"([{"uri_template":"demo://text/{id}","name":"text","title":"Text",)"
            R"("description":"a \u003ctext\u003e \u0026 more","mime_type":"text/plain",)"
            R"("annotations":{"audience":["user"],"priority":1},"namespace":"",)"
            R"("server_name":"alpha"},)"
            R"({"uri_template":"demo://blob/{id}","name":"blob","title":"","description":"",)"
            R"("mime_type":"","namespace":"","server_name":"beta"}])");
  EXPECT_EQ(TTLSeconds("proxy:resource_templates:list"), -1);

  Run([&]() -> asio::awaitable<void> {
    // Every old template of the server goes; within the new ones the later duplicate wins; the
    // same URI template of another server stays.
    CO_ASSERT_NO_ERROR(co_await cache_->MergeAndCacheResourceTemplates(
        bg_, "alpha",
        {TemplateOf("demo://blob/{id}", "alpha", "1"),
         TemplateOf("demo://blob/{id}", "alpha", "2")}));
    auto shared = co_await cache_->ResourceTemplates(bg_);
    CO_ASSERT_TRUE(shared.has_value());
    // The earlier "text" template of alpha is gone although the new items do not mention it, and
    // "blob" exists once per server.
    EXPECT_EQ(Identities(*shared),
              (Strings{"demo://blob/{id}|alpha|2", "demo://blob/{id}|beta|blob"}));

    CO_ASSERT_NO_ERROR(co_await cache_->CacheUserResourceTemplates(
        bg_, "u1", {TemplateOf("demo://{a}", "alpha", "v1"), TemplateOf("demo://{b}", "alpha")}));
    CO_ASSERT_NO_ERROR(co_await cache_->CacheUserResourceTemplates(
        bg_, "u1", {TemplateOf("demo://{a}", "alpha", "v2"), TemplateOf("demo://{a}", "beta")}));
    auto own = co_await cache_->UserResourceTemplates(bg_, "u1");
    CO_ASSERT_TRUE(own.has_value());
    // The second write leaves {b} alone, replaces alpha's {a} ("v1" becomes "v2") and adds beta's
    // {a} as a separate item.
    EXPECT_EQ(Identities(*own),
              (Strings{"demo://{a}|alpha|v2", "demo://{a}|beta|", "demo://{b}|alpha|"}));
    // Lists are kept per user, so what was written for "u1" must not appear for "u2".
    EXPECT_FALSE((co_await cache_->UserResourceTemplates(bg_, "u2")).has_value());
  });
  // The read for "u2" found nothing, and such a miss must not be recorded as a problem either.
  EXPECT_TRUE(Problems().empty()) << ::testing::PrintToString(Problems());
}

// Writes each list twice for one user, so the second call has to merge with what the first one
// stored.
TEST_F(CacheTest, UserListsMergeByIdentityAndKeepOldItems) {
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CacheUserTools(
        bg_, "u1", {ToolOf("old", "alpha"), ToolOf("search", "alpha", "v1")}));
    // The server's old tools stay; the same identity is replaced; another server's tool of the
    // same name is a different item.
    CO_ASSERT_NO_ERROR(co_await cache_->CacheUserTools(
        bg_, "u1", {ToolOf("search", "alpha", "v2"), ToolOf("search", "beta")}));
    auto tools = co_await cache_->UserTools(bg_, "u1");
    CO_ASSERT_TRUE(tools.has_value());
    // Two stored tools and two new ones give three: "search" of alpha is the same item in both and
    // keeps the later description.
    EXPECT_EQ(Identities(*tools), (Strings{"old|alpha|", "search|alpha|v2", "search|beta|"}));
    EXPECT_FALSE((co_await cache_->UserTools(bg_, "u2")).has_value());

    CO_ASSERT_NO_ERROR(co_await cache_->CacheUserPrompts(bg_, "u1", {PromptOf("p", "alpha", "1")}));
    CO_ASSERT_NO_ERROR(co_await cache_->CacheUserPrompts(
        bg_, "u1", {PromptOf("p", "alpha", "2"), PromptOf("p", "beta")}));
    auto prompts = co_await cache_->UserPrompts(bg_, "u1");
    CO_ASSERT_TRUE(prompts.has_value());
    // Prompts follow the rule for tools: name and server together make the identity.
    EXPECT_EQ(Identities(*prompts), (Strings{"p|alpha|2", "p|beta|"}));

    // A user's resources are identified by URI alone: the later server's one is kept.
    CO_ASSERT_NO_ERROR(co_await cache_->CacheUserResources(
        bg_, "u1", {ResourceOf("file:///a", "alpha"), ResourceOf("file:///b", "alpha")}));
    CO_ASSERT_NO_ERROR(
        co_await cache_->CacheUserResources(bg_, "u1", {ResourceOf("file:///a", "beta")}));
    auto resources = co_await cache_->UserResources(bg_, "u1");
    CO_ASSERT_TRUE(resources.has_value());
    EXPECT_EQ(Identities(*resources), (Strings{"file:///a|beta|", "file:///b|alpha|"}));
  });
  // A user's list has no expiry either, so old items do not age out by themselves.
  EXPECT_EQ(TTLSeconds("proxy:user_tools:u1"), -1);
}

// A damaged user list must not block later writes: the new items take its place and the loss is
// logged.
TEST_F(CacheTest, UnreadableUserListsAreOverwrittenWithAWarning) {
  struct Case {
    const char* key;
    const char* warning;
    // The write and the read are separate functions because each item type has its own pair of
    // methods; both reduce to an error or to strings, so one loop serves all.
    std::function<asio::awaitable<Error>(CacheManager&)> write;
    std::function<asio::awaitable<Strings>(CacheManager&)> read;
    Strings want;
  };
  const Case cases[] = {
      {"proxy:user_tools:u1",
       "failed to unmarshal existing user tools, will overwrite",
       [](CacheManager& c) -> asio::awaitable<Error> {
         co_return co_await c.CacheUserTools(Context::Background(), "u1", {ToolOf("t", "s")});
       },
       [](CacheManager& c) -> asio::awaitable<Strings> {
         // A list that is not found becomes an empty one, which then fails the comparison instead
         // of reading an empty optional.
         co_return Identities(
             (co_await c.UserTools(Context::Background(), "u1")).value_or(std::vector<Tool>{}));
       },
       {"t|s|"}},
      {"proxy:user_prompts:u1",
       "failed to unmarshal existing prompts, will overwrite",
       [](CacheManager& c) -> asio::awaitable<Error> {
         co_return co_await c.CacheUserPrompts(Context::Background(), "u1", {PromptOf("p", "s")});
       },
       [](CacheManager& c) -> asio::awaitable<Strings> {
         co_return Identities(
             (co_await c.UserPrompts(Context::Background(), "u1")).value_or(std::vector<Prompt>{}));
       },
       {"p|s|"}},
      {"proxy:user_resources:u1",
       "failed to unmarshal existing user resources, will overwrite",
       [](CacheManager& c) -> asio::awaitable<Error> {
         co_return co_await c.CacheUserResources(Context::Background(), "u1",
                                                 {ResourceOf("r", "s")});
       },
       [](CacheManager& c) -> asio::awaitable<Strings> {
         co_return Identities((co_await c.UserResources(Context::Background(), "u1"))
                                  .value_or(std::vector<Resource>{}));
       },
       {"r|s|"}},
      {"proxy:user_resource_templates:u1",
       "failed to unmarshal existing user resource templates, will overwrite",
       [](CacheManager& c) -> asio::awaitable<Error> {
         co_return co_await c.CacheUserResourceTemplates(Context::Background(), "u1",
                                                         {TemplateOf("r/{x}", "s")});
       },
       [](CacheManager& c) -> asio::awaitable<Strings> {
         co_return Identities((co_await c.UserResourceTemplates(Context::Background(), "u1"))
                                  .value_or(std::vector<model::ResourceTemplate>{}));
       },
       {"r/{x}|s|"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // This is valid JSON but an object, so the text parses and the failure comes from its shape,
    // unlike the broken text used for the readers.
    Set(c.key, "{\"not\":\"a list\"}");
    Run([&]() -> asio::awaitable<void> {
      CO_ASSERT_NO_ERROR(co_await c.write(*cache_));
      // The read has to follow the write: before it the key still holds the object, which no
      // reader can decode.
      EXPECT_EQ(co_await c.read(*cache_), c.want);
    });
    auto warned = Logged(c.warning);
    // Each case has a warning text of its own, so one entry is expected without subtracting those
    // of earlier cases.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(Field(warned[0], "level"), "warn");
    EXPECT_NE(Field(warned[0], "error"), "<absent>");
  }
}

// Follows one template through refusal, storing, reading and removal under a single server id.
TEST_F(CacheTest, TemplatesAreKeyedByServerID) {
  common::vault::SecretTemplate tmpl;
  tmpl.Name = "GitHub";
  common::vault::SecretSpec spec;
  spec.Name = "token";
  spec.Required = true;
  spec.Injection.Method = "header";
  spec.Injection.HeaderName = "Authorization";
  spec.Injection.Format = "Bearer {value}";
  // One fully described secret is enough to take the nested injection settings through storage and
  // back.
  tmpl.Secrets = {spec};

  Run([&]() -> asio::awaitable<void> {
    // An absent template is refused with an error and is not taken as a request to remove the
    // stored one.
    Error nil = co_await cache_->CacheTemplate(bg_, "srv-1", std::nullopt);
    EXPECT_EQ(nil.Message(), "template cannot be nil");
  });
  // The refusal has to come before any write, so the key must not exist yet.
  EXPECT_EQ(Get("proxy:templates:srv-1"), "<missing>");

  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CacheTemplate(bg_, "srv-1", tmpl));
    auto back = co_await cache_->Template(bg_, "srv-1");
    CO_ASSERT_TRUE(back.has_value());
    // Both sides are compared as JSON text, which covers every field `ToJson` writes without
    // listing them here.
    EXPECT_EQ(common::json::Marshal(common::vault::ToJson(*back)),
              common::json::Marshal(common::vault::ToJson(tmpl)));
    CO_ASSERT_NO_ERROR(co_await cache_->RemoveTemplate(bg_, "srv-1"));
    EXPECT_FALSE((co_await cache_->Template(bg_, "srv-1")).has_value());
    // Removing a template that is not there is no failure.
    CO_ASSERT_NO_ERROR(co_await cache_->RemoveTemplate(bg_, "srv-1"));
  });
  // Neither the refused template nor the second removal may show up as a logged problem; the
  // caller learns of the refusal from the returned error.
  EXPECT_TRUE(Problems().empty());
}

}  // namespace
}  // namespace quorvex::proxy::service::testing
