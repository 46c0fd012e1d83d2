/*
 * Keeps the lists of tools, prompts, resources and resource templates in Redis as JSON, as shared
 * lists and as separate lists per user. Reads go through ReadCached and give nullopt when there is
 * nothing usable. Shared lists are written in two ways: StoreList replaces the whole text, while
 * mergeAndCacheItems swaps the items of one server inside a watched update. A user's list is
 * merged through mergeUserItems, where readable old items stay unless replaced. Both merges rest
 * on MergeByIdentity and differ in whether a server's old items are dropped first.
 */
#include "proxy/service/registry/item_lists.hpp"

#include <unordered_map>

#include "common/json/json.hpp"
#include "proxy/service/registry/cache_store.hpp"

namespace quorvex::proxy::service {

namespace logf = common::logger;
using common::Context;
using common::Error;
using common::Errorf;
using model::Prompt;
using model::Resource;
using model::Tool;

namespace {

// Plain function pointers: once T is given, a call can pass a generic function such as
// &NameIdentity or &ServerOf and the right instance is picked for the item type.
template <class T>
using IdentityFn = std::string (*)(const T&);
template <class T>
using ServerOfFn = const std::string& (*)(const T&);

// Two servers may offer the same name, so the server is part of the identity: search on server
// docs gives search|docs.
std::string NameIdentity(const auto& item) {
  return item.Name + "|" + item.ServerName;
}
std::string ResourceIdentity(const Resource& r) {
  return r.URI + "|" + r.ServerName;
}
// Leaves out the server, unlike ResourceIdentity: in a user's list a resource with the same URI
// from another server replaces the earlier one.
std::string UserResourceIdentity(const Resource& r) {
  return r.URI;
}
std::string TemplateIdentity(const model::ResourceTemplate& t) {
  return t.URITemplate + "|" + t.ServerName;
}
// Returns a reference into the item, so it is good only while the item is in place; the merge
// compares it before moving the item away.
const std::string& ServerOf(const auto& item) {
  return item.ServerName;
}

// `existing` then `incoming`, one item per identity: a later item replaces an earlier one in its
// place. With `dropServer` every existing item of that server is left out first, whatever its
// identity. The order is deterministic (first appearance), which makes equal merges store equal
// text.
template <class T>
std::vector<T> MergeByIdentity(std::vector<T> existing, const std::vector<T>& incoming,
                               IdentityFn<T> identity, ServerOfFn<T> serverOf,
                               const std::string* dropServer) {
  // With dropServer s1, existing [a|s1, b|s2] and incoming [c|s1, a|s1] give [b|s2, c|s1, a|s1]:
  // the refreshed server's items move to the end in their new order. With a null dropServer,
  // existing [a, b] and incoming [a, c] give [a, b, c], with the new a in the first place.
  std::vector<T> merged;
  merged.reserve(existing.size() + incoming.size());
  std::unordered_map<std::string, std::size_t> at;
  auto put = [&](T item) {
    // The map holds positions in merged. The identity is computed before the item is moved from,
    // and merged.size() is the index that push_back then fills. For a known identity try_emplace
    // leaves the stored position untouched, so the replacement lands in the old place.
    auto [it, added] = at.try_emplace(identity(item), merged.size());
    if (added) {
      merged.push_back(std::move(item));
    } else {
      merged[it->second] = std::move(item);
    }
  };
  for (auto& item : existing) {
    // Applies to old items alone: an incoming item is put in whatever its server is, even if that
    // differs from the one being dropped.
    if (dropServer && serverOf(item) == *dropServer) continue;
    put(std::move(item));
  }
  for (const auto& item : incoming) put(item);
  return merged;
}

// The one merge behind the shared lists: every old item of `serverName` goes, the new ones come
// in. Watched, so that two servers refreshed at once both end up in the list.
template <class T>
asio::awaitable<Error> mergeAndCacheItems(const Context& ctx, common::redis::Client& redis,
                                          const logf::Logger& logger, std::string_view serverName,
                                          const std::string& key, const std::vector<T>& items,
                                          IdentityFn<T> identity, ServerOfFn<T> serverOf) {
  // A copy kept in the coroutine frame: the plan points to it on each attempt, and MergeByIdentity
  // takes a pointer to a std::string, not a view.
  const std::string server(serverName);
  co_return co_await detail::UpdateKey(
      redis, ctx, key,
      [&](const common::Result<std::string>& current, common::redis::Pipeline& writes) -> Error {
        // Built anew on each attempt, since the merge moves out of it, while items is only read
        // and stays whole for a retry. A missing key leaves it empty, so the first server to be
        // merged creates the list.
        std::vector<T> existing;
        if (current.ok()) {
          if (auto err = detail::DecodeJson(*current, existing)) {
            logger.Warn("failed to unmarshal existing items, will use new items", {logf::Err(err)});
            // Decoding may have filled part of the vector before it failed. Items of other servers
            // in the unreadable text drop out of the list until those servers are merged again.
            existing.clear();
          }
        }
        auto merged = MergeByIdentity(std::move(existing), items, identity, serverOf, &server);
        // Refreshing s1 with an unchanged a|s1 over [b|s2, a|s1] gives the same text, so neither
        // the list nor its version is written. When items is empty the server's old entries go and
        // nothing replaces them.
        detail::WriteValueIfChanged(writes, key, current,
                                    common::json::Marshal(model::ToJson(merged)));
        return {};
      });
}

// A whole shared list with its new version, in one transaction.
asio::awaitable<Error> StoreList(common::redis::Client& redis, const Context& ctx,
                                 std::string_view key, const std::string& text) {
  // Replaces the list without reading it, so items merged earlier survive only if the caller
  // passes them again. A merge that has already read the key then fails at EXEC and starts over
  // from this text.
  auto p = common::redis::Pipeline::Tx();
  detail::WriteValue(p, key, text);
  co_return co_await redis.Exec(ctx, p);
}

// The object must outlive the update, because the wrap function made from it keeps a reference;
// the callers below pass static objects built from literals.
struct UserMergeTexts {
  std::string_view unreadable;  // warning when the old value cannot be read
  std::string_view setFailed;   // wraps a failed write; empty: the error as it is
};

// Merge into a user's own list: old items stay unless a new item has the same identity.
template <class T>
asio::awaitable<Error> mergeUserItems(const Context& ctx, common::redis::Client& redis,
                                      const logf::Logger& logger, const std::string& key,
                                      const std::vector<T>& items, IdentityFn<T> identity,
                                      const UserMergeTexts& texts) {
  detail::WrapFn wrap;
  // With no text the wrap function stays empty and UpdateKeys returns write failures unchanged.
  // Otherwise the text is put in front of the error, separated by a colon.
  if (!texts.setFailed.empty()) {
    wrap = [&](const Error& err) { return Errorf("{}: {}", texts.setFailed, err); };
  }
  co_return co_await detail::UpdateKey(
      redis, ctx, key,
      [&](const common::Result<std::string>& current, common::redis::Pipeline& writes) -> Error {
        std::vector<T> existing;
        if (current.ok()) {
          if (auto err = detail::DecodeJson(*current, existing)) {
            logger.Warn(texts.unreadable, {logf::Err(err)});
            existing.clear();
          }
        }
        // The null server means that new items do not push out the others of their server: an old
        // item that is absent from items stays in the user's list.
        auto merged = MergeByIdentity<T>(std::move(existing), items, identity, &ServerOf, nullptr);
        // A plain Set is enough, since ListVersionKey has no version key for a user's list. It is
        // queued even when the merge changed nothing.
        writes.Set(key, common::json::Marshal(model::ToJson(merged)));
        return {};
      },
      wrap);
}

}  // namespace

// The member coroutines use redis_ and logger_ through this object, so it must stay alive until a
// call that was started has finished.
ItemLists::ItemLists(std::shared_ptr<common::redis::Client> redis, logf::Logger logger)
    : redis_(std::move(redis)), logger_(std::move(logger)) {}

// ---- Shared lists ----

asio::awaitable<std::optional<std::vector<Tool>>> ItemLists::Tools(const Context& ctx) {
  // ReadCached holds the log by reference while it is suspended, and a static object outlives
  // that. A Redis failure is a warning here, whereas the other shared lists report it as an error.
  static const detail::ReadLog log{logf::Level::Warn, "Failed to get cached tool list",
                                   "Failed to deserialize cached tool list"};
  // The context and the key are temporaries passed by reference; awaiting within this statement
  // keeps them alive until the read is done.
  co_return co_await detail::ReadCached<std::vector<Tool>>(*redis_, logger_, ctx.WithoutCancel(),
                                                           std::string(detail::kToolListKey), log);
}

// The caller cannot tell a missing key from a failed read or unreadable text, as all three give
// nullopt. Text that decodes to no items still gives a vector.
asio::awaitable<std::optional<std::vector<Prompt>>> ItemLists::Prompts(const Context& ctx) {
  static const detail::ReadLog log{logf::Level::Error, "Failed to get cached prompts from Redis",
                                   "Failed to unmarshal cached prompts"};
  co_return co_await detail::ReadCached<std::vector<Prompt>>(
      *redis_, logger_, ctx.WithoutCancel(), std::string(detail::kPromptListKey), log);
}

asio::awaitable<std::optional<std::vector<Resource>>> ItemLists::Resources(const Context& ctx) {
  static const detail::ReadLog log{logf::Level::Error, "Failed to get cached resources from Redis",
                                   "Failed to unmarshal cached resources"};
  co_return co_await detail::ReadCached<std::vector<Resource>>(
      *redis_, logger_, ctx.WithoutCancel(), std::string(detail::kResourceListKey), log);
}

// Works in two transactions, the list first. If the second one fails, the caller gets an error
// although the new list and its version are already stored; calling again writes both. The
// caller's context is used as it is, unlike in the other whole-list writes.
asio::awaitable<Error> ItemLists::CacheToolList(const Context& ctx,
                                                const std::vector<Tool>& tools) {
  if (auto err = co_await StoreList(*redis_, ctx, detail::kToolListKey,
                                    common::json::Marshal(model::ToJson(tools)))) {
    co_return Errorf("failed to cache tool list: {}", err);
  }
  auto p = common::redis::Pipeline::Tx();
  for (const auto& t : tools) {
    // The key is built from the name without the server, so of two tools with the same name the
    // later one in the list remains. Keys of tools that have left the list are not removed here.
    p.Set(detail::Key(detail::kToolKeyPrefix, t.Name), common::json::Marshal(model::ToJson(t)));
  }
  if (auto err = co_await redis_->Exec(ctx, p)) {
    co_return Errorf("failed to cache individual tools: {}", err);
  }
  co_return Error();
}

// Replaces the whole list, detached from the caller's cancellation so that a caller who goes away
// does not cut the write short. The error comes back without added text.
asio::awaitable<Error> ItemLists::CachePromptList(const Context& ctx,
                                                  const std::vector<Prompt>& prompts) {
  co_return co_await StoreList(*redis_, ctx.WithoutCancel(), detail::kPromptListKey,
                               common::json::Marshal(model::ToJson(prompts)));
}

asio::awaitable<Error> ItemLists::CacheResourceList(const Context& ctx,
                                                    const std::vector<Resource>& resources) {
  co_return co_await StoreList(*redis_, ctx.WithoutCancel(), detail::kResourceListKey,
                               common::json::Marshal(model::ToJson(resources)));
}

// Updates the list alone and leaves the per-tool keys written by CacheToolList as they are. The
// caller's context is passed on with its cancellation, and it also reaches the pause between
// attempts.
asio::awaitable<Error> ItemLists::MergeAndCacheTools(const Context& ctx,
                                                     std::string_view serverName,
                                                     const std::vector<Tool>& items) {
  co_return co_await mergeAndCacheItems<Tool>(ctx, *redis_, logger_, serverName,
                                              std::string(detail::kToolListKey), items,
                                              &NameIdentity, &ServerOf);
}

asio::awaitable<Error> ItemLists::MergeAndCachePrompts(const Context& ctx,
                                                       std::string_view serverName,
                                                       const std::vector<Prompt>& items) {
  co_return co_await mergeAndCacheItems<Prompt>(ctx, *redis_, logger_, serverName,
                                                std::string(detail::kPromptListKey), items,
                                                &NameIdentity, &ServerOf);
}

// Shared resources are told apart by URI and server, so the same URI from two servers gives two
// entries.
asio::awaitable<Error> ItemLists::MergeAndCacheResources(const Context& ctx,
                                                         std::string_view serverName,
                                                         const std::vector<Resource>& items) {
  co_return co_await mergeAndCacheItems<Resource>(ctx, *redis_, logger_, serverName,
                                                  std::string(detail::kResourceListKey), items,
                                                  &ResourceIdentity, &ServerOf);
}

asio::awaitable<std::optional<std::vector<model::ResourceTemplate>>> ItemLists::ResourceTemplates(
    const Context& ctx) {
  static const detail::ReadLog log{logf::Level::Error,
                                   "Failed to get cached resource templates from Redis",
                                   "Failed to unmarshal cached resource templates"};
  co_return co_await detail::ReadCached<std::vector<model::ResourceTemplate>>(
      *redis_, logger_, ctx.WithoutCancel(), std::string(detail::kResourceTemplateListKey), log);
}

asio::awaitable<Error> ItemLists::CacheResourceTemplateList(
    const Context& ctx, const std::vector<model::ResourceTemplate>& templates) {
  co_return co_await StoreList(*redis_, ctx.WithoutCancel(), detail::kResourceTemplateListKey,
                               common::json::Marshal(model::ToJson(templates)));
}

// The identity is the literal text of the URI template plus the server, so a template whose text
// changed counts as a new item; the old one goes because the server's entries are dropped first.
asio::awaitable<Error> ItemLists::MergeAndCacheResourceTemplates(
    const Context& ctx, std::string_view serverName,
    const std::vector<model::ResourceTemplate>& items) {
  co_return co_await mergeAndCacheItems<model::ResourceTemplate>(
      ctx, *redis_, logger_, serverName, std::string(detail::kResourceTemplateListKey), items,
      &TemplateIdentity, &ServerOf);
}

// ---- A user's lists ----

asio::awaitable<std::optional<std::vector<Tool>>> ItemLists::UserTools(const Context& ctx,
                                                                       std::string_view userID) {
  // The messages are the same for all users, so the read below adds user_id as a log field to show
  // whose list failed.
  static const detail::ReadLog log{logf::Level::Warn, "Failed to get cached user tools",
                                   "Failed to deserialize cached user tools"};
  // The id is appended to the prefix as it stands: user 42 is read from proxy:user_tools:42.
  // Writer and reader must build the key from the same prefix and id.
  co_return co_await detail::ReadCached<std::vector<Tool>>(
      *redis_, logger_, ctx.WithoutCancel(), detail::Key(detail::kUserToolsPrefix, userID), log,
      {logf::String("user_id", userID)});
}

asio::awaitable<std::optional<std::vector<Prompt>>> ItemLists::UserPrompts(
    const Context& ctx, std::string_view userID) {
  static const detail::ReadLog log{logf::Level::Error,
                                   "Failed to get user cached prompts from Redis",
                                   "Failed to unmarshal user cached prompts"};
  co_return co_await detail::ReadCached<std::vector<Prompt>>(
      *redis_, logger_, ctx.WithoutCancel(), detail::Key(detail::kUserPromptsPrefix, userID), log,
      {logf::String("user_id", userID)});
}

asio::awaitable<std::optional<std::vector<Resource>>> ItemLists::UserResources(
    const Context& ctx, std::string_view userID) {
  static const detail::ReadLog log{logf::Level::Error,
                                   "Failed to get user cached resources from Redis",
                                   "Failed to unmarshal user cached resources"};
  co_return co_await detail::ReadCached<std::vector<Resource>>(
      *redis_, logger_, ctx.WithoutCancel(), detail::Key(detail::kUserResourcesPrefix, userID), log,
      {logf::String("user_id", userID)});
}

// Adds to what the user already has: with [a|s1] stored, passing [b|s1] leaves both. Passing a|s1
// again replaces the stored copy in its place.
asio::awaitable<Error> ItemLists::CacheUserTools(const Context& ctx, std::string_view userID,
                                                 const std::vector<Tool>& items) {
  static const UserMergeTexts texts{"failed to unmarshal existing user tools, will overwrite",
                                    "failed to cache user tool list"};
  co_return co_await mergeUserItems<Tool>(ctx.WithoutCancel(), *redis_, logger_,
                                          detail::Key(detail::kUserToolsPrefix, userID), items,
                                          &NameIdentity, texts);
}

asio::awaitable<Error> ItemLists::CacheUserPrompts(const Context& ctx, std::string_view userID,
                                                   const std::vector<Prompt>& items) {
  // With the second text empty, the caller sees a write failure, or the error for too many
  // conflicts, just as UpdateKeys made it.
  static const UserMergeTexts texts{"failed to unmarshal existing prompts, will overwrite", ""};
  co_return co_await mergeUserItems<Prompt>(ctx.WithoutCancel(), *redis_, logger_,
                                            detail::Key(detail::kUserPromptsPrefix, userID), items,
                                            &NameIdentity, texts);
}

// Matches by URI alone: if a URI is stored from s1 and then passed from s2, one entry remains, in
// the old place and with s2 as its server.
asio::awaitable<Error> ItemLists::CacheUserResources(const Context& ctx, std::string_view userID,
                                                     const std::vector<Resource>& items) {
  static const UserMergeTexts texts{"failed to unmarshal existing user resources, will overwrite",
                                    ""};
  co_return co_await mergeUserItems<Resource>(ctx.WithoutCancel(), *redis_, logger_,
                                              detail::Key(detail::kUserResourcesPrefix, userID),
                                              items, &UserResourceIdentity, texts);
}

asio::awaitable<std::optional<std::vector<model::ResourceTemplate>>>
ItemLists::UserResourceTemplates(const Context& ctx, std::string_view userID) {
  static const detail::ReadLog log{logf::Level::Error,
                                   "Failed to get user cached resource templates from Redis",
                                   "Failed to unmarshal user cached resource templates"};
  co_return co_await detail::ReadCached<std::vector<model::ResourceTemplate>>(
      *redis_, logger_, ctx.WithoutCancel(),
      detail::Key(detail::kUserResourceTemplatesPrefix, userID), log,
      {logf::String("user_id", userID)});
}

// The server is part of the identity here, unlike for a user's resources, so the same URI template
// from two servers is kept twice.
asio::awaitable<Error> ItemLists::CacheUserResourceTemplates(
    const Context& ctx, std::string_view userID,
    const std::vector<model::ResourceTemplate>& items) {
  static const UserMergeTexts texts{
      "failed to unmarshal existing user resource templates, will overwrite", ""};
  co_return co_await mergeUserItems<model::ResourceTemplate>(
      ctx.WithoutCancel(), *redis_, logger_,
      detail::Key(detail::kUserResourceTemplatesPrefix, userID), items, &TemplateIdentity, texts);
}

}  // namespace quorvex::proxy::service
