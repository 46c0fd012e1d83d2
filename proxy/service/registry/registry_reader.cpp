#include "proxy/service/registry/registry_reader.hpp"

#include <mutex>

#include "common/json/json.hpp"
#include "common/runtime/latch.hpp"
#include "proxy/service/registry/cache_store.hpp"

namespace quorvex::proxy::service {

namespace asio = boost::asio;
namespace logf = common::logger;
using common::Context;
using common::Error;
using common::Errorf;
using common::redis::Command;
using common::redis::Pipeline;

namespace detail {

// What a snapshot was made from: the version stored beside the list (empty when none) and the
// list's length. A request whose first read finds both unchanged uses the snapshot.
struct Stamp {
  std::string version;
  std::int64_t length = -1;
  bool operator==(const Stamp&) const = default;
};

// One reload of a list: the request that found the list changed fetches and decodes it, and the
// requests that find the same change meanwhile wait for its result instead of each fetching and
// decoding their own copy (a list of 10,000 tools costs ~19 ms of an I/O thread to decode).
template <class S>
struct Reload {
  Stamp stamp;  // as the first read found it
  common::runtime::Latch done;
  // Set before `done` fires; a failed read leaves an empty (not found) snapshot and its error.
  std::shared_ptr<const S> snapshot;
  Error err;
};

template <class S>
class Memo {
 public:
  std::shared_ptr<const S> Get(const Stamp& stamp) const {
    std::lock_guard lock(mu_);
    return stamp_ == stamp ? snapshot_ : nullptr;
  }
  void Put(Stamp stamp, std::shared_ptr<const S> snapshot) {
    std::lock_guard lock(mu_);
    stamp_ = std::move(stamp);
    snapshot_ = std::move(snapshot);
  }

  // The snapshot of `stamp` when it is the memo's; else the reload under way for it (`leads`
  // false: wait for it), or a new one that the caller leads (`leads` true: fetch, then `Finish`).
  struct Lookup {
    std::shared_ptr<const S> snapshot;
    std::shared_ptr<Reload<S>> reload;
    bool leads = false;
  };
  Lookup Find(const Stamp& stamp) {
    std::lock_guard lock(mu_);
    if (stamp_ == stamp && snapshot_) return {snapshot_, nullptr, false};
    if (reload_ && reload_->stamp == stamp) return {nullptr, reload_, false};
    // A newer change than the one being reloaded leads its own reload: waiting for the older
    // one would hand out a list older than this request's first read.
    reload_ = std::make_shared<Reload<S>>();
    reload_->stamp = stamp;
    return {nullptr, reload_, true};
  }
  // Hands the reload's result to its waiters; the memo forgets the reload.
  void Finish(const std::shared_ptr<Reload<S>>& reload, std::shared_ptr<const S> snapshot,
              Error err) {
    reload->snapshot = std::move(snapshot);
    reload->err = std::move(err);
    {
      std::lock_guard lock(mu_);
      if (reload_ == reload) reload_.reset();
    }
    reload->done.Fire();
  }

 private:
  mutable std::mutex mu_;
  Stamp stamp_;
  std::shared_ptr<const S> snapshot_;
  std::shared_ptr<Reload<S>> reload_;
};

struct ListMemos {
  Memo<ServerSnapshot> servers;
  Memo<ItemSnapshot<model::Tool>> tools;
  Memo<ItemSnapshot<model::Prompt>> prompts;
  Memo<ItemSnapshot<model::Resource>> resources;
  Memo<ItemSnapshot<model::ResourceTemplate>> resourceTemplates;
};

}  // namespace detail

namespace {

const detail::ReadLog kServerLog{logf::Level::Warn, "Failed to get cached server list",
                                 "Failed to deserialize cached server list"};
const detail::ReadLog kToolLog{logf::Level::Warn, "Failed to get cached tool list",
                               "Failed to deserialize cached tool list"};
const detail::ReadLog kPromptLog{logf::Level::Error, "Failed to get cached prompts from Redis",
                                 "Failed to unmarshal cached prompts"};
const detail::ReadLog kResourceLog{logf::Level::Error, "Failed to get cached resources from Redis",
                                   "Failed to unmarshal cached resources"};
const detail::ReadLog kResourceTemplateLog{logf::Level::Error,
                                           "Failed to get cached resource templates from Redis",
                                           "Failed to unmarshal cached resource templates"};
const detail::ReadLog kUserToolLog{logf::Level::Warn, "Failed to get cached user tools",
                                   "Failed to deserialize cached user tools"};
const detail::ReadLog kUserPromptLog{logf::Level::Error,
                                     "Failed to get user cached prompts from Redis",
                                     "Failed to unmarshal user cached prompts"};
const detail::ReadLog kUserResourceLog{logf::Level::Error,
                                       "Failed to get user cached resources from Redis",
                                       "Failed to unmarshal user cached resources"};
const detail::ReadLog kUserResourceTemplateLog{
    logf::Level::Error, "Failed to get user cached resource templates from Redis",
    "Failed to unmarshal user cached resource templates"};

const std::string& KeyOf(const model::Tool& t) {
  return t.Name;
}
const std::string& KeyOf(const model::Prompt& p) {
  return p.Name;
}
const std::string& KeyOf(const model::Resource& r) {
  return r.URI;
}
const std::string& KeyOf(const model::ResourceTemplate& t) {
  return t.URITemplate;
}

template <class T>
std::shared_ptr<const ItemSnapshot<T>> BuildItems(std::vector<T> items) {
  auto s = std::make_shared<ItemSnapshot<T>>();
  s->Found = true;
  s->Items = std::move(items);
  s->MCPEntries.reserve(s->Items.size());
  s->ServerOf.reserve(s->Items.size());
  std::unordered_map<std::string_view, std::uint32_t> servers;
  for (std::size_t i = 0; i < s->Items.size(); ++i) {
    const T& item = s->Items[i];
    std::string entry;
    model::AppendMCPEntry(item, entry);
    s->MCPEntries.push_back(std::move(entry));
    s->First.try_emplace(KeyOf(item), i);
    auto [it, added] =
        servers.try_emplace(item.ServerName, static_cast<std::uint32_t>(s->ServerNames.size()));
    if (added) s->ServerNames.push_back(item.ServerName);
    s->ServerOf.push_back(it->second);
  }
  return s;
}

std::shared_ptr<const ServerSnapshot> BuildServers(std::vector<model::ServerStartedEvent> list) {
  auto s = std::make_shared<ServerSnapshot>();
  s->Found = true;
  s->Servers = std::move(list);
  for (std::size_t i = 0; i < s->Servers.size(); ++i) s->ByName.try_emplace(s->Servers[i].Name, i);
  return s;
}

// Decodes a fetched list into its snapshot; unreadable JSON is logged and reads as missing.
template <class S, class T, class Build>
std::shared_ptr<const S> Decode(const logf::Logger& logger, const detail::ReadLog& log,
                                const std::string& text, Build build) {
  std::vector<T> list;
  if (auto err = detail::DecodeJson(text, list)) {
    logger.Error(log.decodeFailed, {logf::Err(err)});
    return std::make_shared<const S>();
  }
  return build(std::move(list));
}

// One shared list of a view: where its first read landed in the pipeline, and, when the
// snapshot was stale, the reload it leads (its fetch in the second pipeline) or waits for.
template <class S>
struct ListRead {
  std::string_view key;
  std::string_view versionKey;
  const detail::ReadLog* log;
  detail::Memo<S>* memo;
  std::shared_ptr<const S>* out;
  std::size_t versionAt = 0, lengthAt = 0, fetchAt = 0;
  bool fetch = false;
  std::shared_ptr<detail::Reload<S>> reload;

  ListRead(std::string_view k, std::string_view vk, const detail::ReadLog* l, detail::Memo<S>* m,
           std::shared_ptr<const S>* o)
      : key(k), versionKey(vk), log(l), memo(m), out(o) {}
  ListRead(const ListRead&) = delete;
  ListRead& operator=(const ListRead&) = delete;
  // A reload led but not finished (the request failed on the way) still releases its waiters,
  // with an empty list and an error rather than never.
  ~ListRead() {
    if (fetch && reload && !reload->done.Fired()) {
      memo->Finish(reload, std::make_shared<const S>(),
                   common::NewError("the reload of the list was abandoned"));
    }
  }
};

// A user's own list from its GET answer: missing is nullopt silently; a Redis failure or
// unreadable JSON is logged and also nullopt, the Redis failure returned.
template <class T>
Error ReadUserList(const logf::Logger& logger, const Pipeline& p, std::size_t at,
                   const detail::ReadLog& log, std::string_view userID,
                   std::optional<std::vector<T>>& out) {
  auto raw = p.Str(at);
  if (!raw.ok()) {
    if (common::Is(raw.error(), common::redis::ErrNil)) return {};
    logger.Write(log.redisLevel, log.redisFailed,
                 {logf::String("user_id", userID), logf::Err(raw.error())});
    return raw.error();
  }
  std::vector<T> list;
  if (auto err = detail::DecodeJson(*raw, list)) {
    logger.Error(log.decodeFailed, {logf::String("user_id", userID), logf::Err(err)});
    return {};
  }
  out = std::move(list);
  return {};
}

}  // namespace

RegistryReader::RegistryReader(std::shared_ptr<common::redis::Client> redis,
                               common::logger::Logger logger)
    : redis_(std::move(redis)),
      logger_(std::move(logger)),
      memos_(std::make_shared<detail::ListMemos>()) {}

asio::awaitable<RegistryView> RegistryReader::View(const Context& ctx, const ViewRequest& want) {
  const Context bg = ctx.WithoutCancel();
  RegistryView view;
  auto& memos = *memos_;

  ListRead<ServerSnapshot> servers{detail::kServerListKey, detail::kServerListVersionKey,
                                   &kServerLog, &memos.servers, &view.Servers};
  ListRead<ItemSnapshot<model::Tool>> tools{detail::kToolListKey, detail::kToolListVersionKey,
                                            &kToolLog, &memos.tools, &view.Tools};
  ListRead<ItemSnapshot<model::Prompt>> prompts{detail::kPromptListKey,
                                                detail::kPromptListVersionKey, &kPromptLog,
                                                &memos.prompts, &view.Prompts};
  ListRead<ItemSnapshot<model::Resource>> resources{detail::kResourceListKey,
                                                    detail::kResourceListVersionKey, &kResourceLog,
                                                    &memos.resources, &view.Resources};
  ListRead<ItemSnapshot<model::ResourceTemplate>> resourceTemplates{
      detail::kResourceTemplateListKey, detail::kResourceTemplateListVersionKey,
      &kResourceTemplateLog, &memos.resourceTemplates, &view.ResourceTemplates};

  // ---- First round trip: the lists' stamps and the user's own keys ----
  Pipeline first;
  auto stampOf = [&](auto& list) {
    list.versionAt = first.Get(list.versionKey);
    list.lengthAt = first.Queue(Command{"STRLEN", list.key});
  };
  if (want.Servers) stampOf(servers);
  if (want.Tools) stampOf(tools);
  if (want.Prompts) stampOf(prompts);
  if (want.Resources) stampOf(resources);
  if (want.ResourceTemplates) stampOf(resourceTemplates);
  const bool user = !want.UserID.empty();
  std::size_t userToolsAt = 0, userPromptsAt = 0, userResourcesAt = 0, prefsAt = 0;
  std::size_t userTemplatesAt = 0;
  if (user && want.UserTools)
    userToolsAt = first.Get(detail::Key(detail::kUserToolsPrefix, want.UserID));
  if (user && want.UserPrompts) {
    userPromptsAt = first.Get(detail::Key(detail::kUserPromptsPrefix, want.UserID));
  }
  if (user && want.UserResources) {
    userResourcesAt = first.Get(detail::Key(detail::kUserResourcesPrefix, want.UserID));
  }
  if (user && want.UserResourceTemplates) {
    userTemplatesAt = first.Get(detail::Key(detail::kUserResourceTemplatesPrefix, want.UserID));
  }
  if (user && want.Preferences)
    prefsAt = first.Get(detail::Key(detail::kUserPrefsPrefix, want.UserID));
  // Per-command results are read below; the pipeline's own answer would only repeat them.
  (void)co_await redis_->Exec(bg, first);

  // ---- Second round trip, only for lists that changed: version and list in one MGET, so the
  // snapshot's stamp always belongs to its contents ----
  Pipeline second;
  auto check = [&](auto& list) {
    auto version = first.Str(list.versionAt);
    auto length = first.Int(list.lengthAt);
    Error err = !length.ok() ? length.error()
                : (!version.ok() && !common::Is(version.error(), common::redis::ErrNil))
                    ? version.error()
                    : Error();
    if (err) {
      logger_.Write(list.log->redisLevel, list.log->redisFailed, {logf::Err(err)});
      if (!view.Err) view.Err = err;
      *list.out = std::make_shared<std::remove_cvref_t<decltype(**list.out)>>();
      return;
    }
    detail::Stamp stamp{version.ok() ? *version : std::string(), *length};
    if (*length == 0) {
      // Not stored: nothing to decode.
      *list.out = std::make_shared<std::remove_cvref_t<decltype(**list.out)>>();
      return;
    }
    auto found = list.memo->Find(stamp);
    if (found.snapshot) {
      *list.out = std::move(found.snapshot);
      return;
    }
    list.reload = std::move(found.reload);
    if (!found.leads) return;
    list.fetch = true;
    list.fetchAt = second.Queue(Command{"MGET", list.versionKey, list.key});
  };
  if (want.Servers) check(servers);
  if (want.Tools) check(tools);
  if (want.Prompts) check(prompts);
  if (want.Resources) check(resources);
  if (want.ResourceTemplates) check(resourceTemplates);

  if (!second.Empty()) {
    (void)co_await redis_->Exec(bg, second);
    auto fetched = [&](auto& list, auto build) {
      using S = std::remove_cvref_t<decltype(**list.out)>;
      if (!list.fetch) return;
      const Error err = second.Err(list.fetchAt);
      const auto& reply = second.ReplyAt(list.fetchAt);
      if (err || !reply.IsArray() || reply.Elements().size() != 2) {
        Error failure = err ? err : common::NewError("unexpected MGET reply");
        logger_.Write(list.log->redisLevel, list.log->redisFailed, {logf::Err(failure)});
        if (!view.Err) view.Err = failure;
        *list.out = std::make_shared<S>();
        list.memo->Finish(list.reload, *list.out, failure);
        return;
      }
      const auto& version = reply.Elements()[0];
      const auto& text = reply.Elements()[1];
      if (!text.IsBulk()) {  // removed between the two reads
        *list.out = std::make_shared<S>();
        list.memo->Finish(list.reload, *list.out, Error());
        return;
      }
      *list.out = build(text.Str());
      list.memo->Put(detail::Stamp{version.IsBulk() ? version.Str() : std::string(),
                                   static_cast<std::int64_t>(text.Str().size())},
                     *list.out);
      list.memo->Finish(list.reload, *list.out, Error());
    };
    fetched(servers, [&](const std::string& text) {
      return Decode<ServerSnapshot, model::ServerStartedEvent>(logger_, kServerLog, text,
                                                               BuildServers);
    });
    fetched(tools, [&](const std::string& text) {
      return Decode<ItemSnapshot<model::Tool>, model::Tool>(logger_, kToolLog, text,
                                                            BuildItems<model::Tool>);
    });
    fetched(prompts, [&](const std::string& text) {
      return Decode<ItemSnapshot<model::Prompt>, model::Prompt>(logger_, kPromptLog, text,
                                                                BuildItems<model::Prompt>);
    });
    fetched(resources, [&](const std::string& text) {
      return Decode<ItemSnapshot<model::Resource>, model::Resource>(logger_, kResourceLog, text,
                                                                    BuildItems<model::Resource>);
    });
    fetched(resourceTemplates, [&](const std::string& text) {
      return Decode<ItemSnapshot<model::ResourceTemplate>, model::ResourceTemplate>(
          logger_, kResourceTemplateLog, text, BuildItems<model::ResourceTemplate>);
    });
  }

  // ---- Reloads led by other requests: their results, once they are in. This request's own
  // reloads are finished above, so two requests each waiting for the other's cannot stall ----
  auto awaited = [&](auto& list) -> asio::awaitable<void> {
    if (!list.reload || list.fetch) co_return;
    co_await list.reload->done.Wait();
    *list.out = list.reload->snapshot;
    if (list.reload->err && !view.Err) view.Err = list.reload->err;
  };
  co_await awaited(servers);
  co_await awaited(tools);
  co_await awaited(prompts);
  co_await awaited(resources);

  // ---- The user's own keys ----
  auto keep = [&](Error err) {
    if (err && !view.Err) view.Err = err;
  };
  if (user && want.UserTools) {
    keep(ReadUserList(logger_, first, userToolsAt, kUserToolLog, want.UserID, view.UserTools));
  }
  if (user && want.UserPrompts) {
    keep(
        ReadUserList(logger_, first, userPromptsAt, kUserPromptLog, want.UserID, view.UserPrompts));
  }
  if (user && want.UserResources) {
    keep(ReadUserList(logger_, first, userResourcesAt, kUserResourceLog, want.UserID,
                      view.UserResources));
  }
  if (user && want.UserResourceTemplates) {
    keep(ReadUserList(logger_, first, userTemplatesAt, kUserResourceTemplateLog, want.UserID,
                      view.UserResourceTemplates));
  }
  if (user && want.Preferences) {
    auto raw = first.Str(prefsAt);
    model::UserServerPreferences prefs;
    Error err;
    if (!raw.ok()) {
      if (!common::Is(raw.error(), common::redis::ErrNil)) {
        err = Errorf("failed to get user server preferences: {}", raw.error());
      }
    } else if (auto e = detail::DecodeJson(*raw, prefs)) {
      err = Errorf("failed to unmarshal user server preferences: {}", e);
    }
    if (err) {
      logger_.Warn("Failed to get user server preferences, defaulting to enabled",
                   {logf::String("user_id", want.UserID), logf::Err(err)});
    } else {
      view.Preferences = std::move(prefs);
    }
  }
  co_return view;
}

}  // namespace quorvex::proxy::service
