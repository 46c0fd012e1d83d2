#include "proxy/service/registry/stale_cleanup.hpp"

#include <algorithm>

#include "common/http/client.hpp"
#include "proxy/service/registry/cache_store.hpp"

namespace quorvex::proxy::service {

namespace logf = common::logger;
using common::Context;
using common::Error;
using common::Errorf;
using model::ServerStartedEvent;

namespace {

using namespace std::chrono_literals;

// A server that kept failing its probes for this long after the first failure is removed.
constexpr auto kHealthGracePeriod = 10min;
// The failure mark expires on its own, so a mark older than this restarts the grace period.
constexpr auto kHealthFailureTTL = 15min;

}  // namespace

StaleServerCleanup::StaleServerCleanup(CacheManager& cache,
                                       std::shared_ptr<common::redis::Client> redis,
                                       logf::Logger logger, CacheOptions options)
    : cache_(cache),
      redis_(std::move(redis)),
      logger_(std::move(logger)),
      options_(std::move(options)) {}

common::SystemTime StaleServerCleanup::now() const {
  return options_.Now ? options_.Now() : std::chrono::system_clock::now();
}

asio::awaitable<std::optional<common::SystemTime>> StaleServerCleanup::healthFailureTimestamp(
    const Context& ctx, std::string_view serverName) {
  auto raw = co_await redis_->Get(ctx, detail::Key(detail::kHealthFailurePrefix, serverName));
  if (!raw.ok()) co_return std::nullopt;
  auto t = common::ParseRFC3339(*raw);
  if (!t) {
    logger_.Error("Failed to parse health failure timestamp",
                  {logf::String("server", serverName),
                   logf::Err(Errorf("invalid RFC 3339 time \"{}\"", *raw))});
  }
  co_return t;
}

asio::awaitable<bool> StaleServerCleanup::probeEndpoint(const Context& ctx,
                                                        common::http::Client& client,
                                                        const std::string& endpoint) {
  std::string_view base = endpoint;
  if (base.ends_with("/mcp")) base.remove_suffix(4);
  common::http::ClientRequest req;
  req.Method = "GET";
  req.URL = std::string(base) + "/health";
  auto resp = co_await client.Stream(ctx, std::move(req));
  if (!resp.ok()) co_return false;
  const int status = (*resp)->StatusCode();
  (*resp)->Close();
  co_return status >= 200 && status <= 499;
}

asio::awaitable<common::Result<bool>> StaleServerCleanup::removeStaleServer(
    const Context& ctx, const ServerStartedEvent& probed) {
  const Context bg = ctx.WithoutCancel();
  const std::string& name = probed.Name;
  // Whether the listed entry is still the one that was probed, decided in the transaction that
  // takes it out: a start event that moved the server to a new endpoint while the probes ran
  // (or that renewed its heartbeat) keeps it.
  bool same = false;
  auto err = co_await cache_.UpdateServerList(bg, [&](std::vector<ServerStartedEvent>& servers) {
    same = false;
    for (const auto& s : servers) {
      if (s.Name != name) continue;
      if (s.ID != probed.ID || s.EndpointURLs != probed.EndpointURLs ||
          s.LastHeartbeat != probed.LastHeartbeat) {
        same = false;
        break;
      }
      same = true;
    }
    if (!same) return false;
    std::erase_if(servers, [&](const ServerStartedEvent& s) { return s.Name == name; });
    return true;
  });
  if (err) co_return Errorf("failed to remove server from cache: {}", err);
  if (!same) co_return false;

  // The rest goes only while the server stays out of the list, as after a stop event's grace
  // period: a start event from now on keeps what it stores.
  err = co_await cache_.RemoveUnlistedTemplate(bg, name, probed.ID);
  if (err && !common::Is(err, ErrServerRelisted)) {
    logger_.Warn(
        "Failed to remove template cache for server",
        {logf::String("server_id", probed.ID), logf::String("server_name", name), logf::Err(err)});
  }
  if (!common::Is(err, ErrServerRelisted)) err = co_await cache_.RemoveUnlistedServer(bg, name);
  if (common::Is(err, ErrServerRelisted)) {
    logger_.Debug("Stale server is back, keeping what it stored",
                  {logf::String("server_name", name)});
  } else if (err) {
    logger_.Warn("Failed to remove stale server items",
                 {logf::String("server_name", name), logf::Err(err)});
  }
  co_return true;
}

asio::awaitable<Error> StaleServerCleanup::ClearHealthFailure(const Context& ctx,
                                                              std::string_view serverName) {
  auto del = co_await redis_->Del(ctx, {detail::Key(detail::kHealthFailurePrefix, serverName)});
  co_return del.ok() ? Error() : del.error();
}

asio::awaitable<Error> StaleServerCleanup::Run(const Context& ctx, common::Nanos cutoff) {
  // The pass stops at `ctx`'s end, between two servers: what it has begun to write for one
  // server is finished (on `bg`), and a server whose probes were cut short is judged by nothing.
  const Context bg = ctx.WithoutCancel();
  auto servers = co_await cache_.ServerList(bg);
  if (servers.empty()) co_return Error();

  const auto limit = now() - std::chrono::duration_cast<common::SystemTime::duration>(cutoff);
  common::http::ClientOptions opts;
  opts.Timeout = options_.ProbeTimeout;
  opts.Name = "health probe";
  common::http::Client probes(opts);

  int removed = 0;
  for (const auto& s : servers) {
    if (ctx.Err()) break;
    // An absent heartbeat is the zero time: always stale.
    const auto heartbeat = s.LastHeartbeat.value_or(common::SystemTime::min());
    if (s.IsQuorvexInstance || heartbeat >= limit || s.EndpointURLs.empty()) continue;

    bool alive = false;
    for (const auto& endpoint : s.EndpointURLs) {
      if (co_await probeEndpoint(ctx, probes, endpoint)) alive = true;
    }
    if (ctx.Err()) break;
    const std::string markKey = detail::Key(detail::kHealthFailurePrefix, s.Name);

    if (alive) {
      if (auto del = co_await redis_->Del(bg, {markKey}); !del.ok()) {
        logger_.Debug("Failed to clear health failure timestamp",
                      {logf::String("server", s.Name), logf::Err(del.error())});
      }
      if (auto err = co_await cache_.UpdateServerHeartbeat(bg, s.Name)) {
        logger_.Warn("Failed to update server heartbeat",
                     {logf::String("server_name", s.Name), logf::Err(err)});
      }
      continue;
    }

    auto failedAt = co_await healthFailureTimestamp(bg, s.Name);
    if (!failedAt) {
      if (auto err = co_await redis_->Set(bg, markKey, common::FormatRFC3339Local(now()),
                                          kHealthFailureTTL)) {
        logger_.Error("Failed to set health failure timestamp",
                      {logf::String("server", s.Name), logf::Err(err)});
      }
      continue;
    }
    if (now() - *failedAt < kHealthGracePeriod) continue;

    logger_.Warn("Removing stale server from cache - grace period expired",
                 {logf::String("server_name", s.Name)});
    auto gone = co_await removeStaleServer(bg, s);
    if (!gone) {
      logger_.Error("Failed to remove stale server",
                    {logf::String("server_name", s.Name), logf::Err(gone.error())});
      continue;
    }
    if (!*gone) {
      logger_.Info("Stale server changed meanwhile, keeping it",
                   {logf::String("server_name", s.Name)});
    }
    // Removed, or listed anew: either way the old failures no longer count.
    if (auto del = co_await redis_->Del(bg, {markKey}); !del.ok()) {
      logger_.Debug("Failed to clear health failure timestamp",
                    {logf::String("server", s.Name), logf::Err(del.error())});
    }
    if (*gone) ++removed;
  }

  if (removed > 0) logger_.Info("Cache cleanup completed", {logf::Int("removed_servers", removed)});
  co_return Error();
}

}  // namespace quorvex::proxy::service
