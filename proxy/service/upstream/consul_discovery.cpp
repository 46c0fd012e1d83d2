/*
 * Turns what Consul knows into upstream servers. `Servers` walks the catalog, keeps the services
 * tagged `kMCPServerTag`, groups their healthy instances by the `server_name` in their metadata
 * and has `mergeServerEndpoints` fold each group into one event. `HealthyInstances` skips the
 * catalog and asks for a single service whose name it builds from the server's name. Both filter
 * with `keepHealthy` and form addresses with `InstanceURL`.
 */
#include "proxy/service/upstream/consul_discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace quorvex::proxy::service {

namespace logf = common::logger;
using common::Context;
using common::Errorf;
using common::Result;
using common::consul::ServiceEntry;

namespace {

constexpr std::string_view kPassing = "passing";

// The boolean spellings Consul registrations use; anything else is false.
bool ParseBoolMeta(std::string_view v) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == yes) return true;
  }
  return false;
}

// Split at every comma: no trimming, empty parts kept; an empty text gives no groups.
std::vector<std::string> ParseGroups(std::string_view v) {
  std::vector<std::string> groups;
  if (v.empty()) return groups;
  while (true) {
    // "a,,b" gives "a", "" and "b", and "a," gives "a" and "". At the last part `comma` is npos,
    // so `substr` takes all that is left.
    auto comma = v.find(',');
    groups.emplace_back(v.substr(0, comma));
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return groups;
}

// A missing key and an empty value look the same to the caller. The view points into the entry's
// own metadata, so it must not be used once the entry is moved or gone.
std::string_view Meta(const ServiceEntry& e, const std::string& key) {
  auto it = e.Service.Meta.find(key);
  return it == e.Service.Meta.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

// An instance registered without an address of its own is reached at its node's address.
std::string InstanceURL(const ServiceEntry& entry) {
  const std::string& address =
      entry.Service.Address.empty() ? entry.Node.Address : entry.Service.Address;
  return fmt::format("http://{}:{}", address, entry.Service.Port);
}

Discovery::Discovery(std::shared_ptr<common::consul::Client> consul,
                     std::shared_ptr<CacheManager> cache, common::logger::Logger logger)
    : consul_(std::move(consul)), cache_(std::move(cache)), logger_(std::move(logger)) {}

// An entry with no checks at all counts as healthy, since `all_of` is true for an empty range;
// `keepHealthy` agrees.
bool Discovery::isServiceHealthy(const ServiceEntry& entry) {
  return std::all_of(entry.Checks.begin(), entry.Checks.end(),
                     [](const auto& c) { return c.Status == kPassing; });
}

// Applies the same rule as `isServiceHealthy`, but logs the first check that fails and stops
// there, so further failing checks of the instance go unlogged.
bool Discovery::keepHealthy(const ServiceEntry& entry) {
  for (const auto& check : entry.Checks) {
    if (check.Status == kPassing) continue;
    logger_.Debug(
        "Service instance has failing health check",
        {logf::String("service", entry.Service.Service),
         logf::String("instance_id", entry.Service.ID), logf::String("check_name", check.Name),
         logf::String("check_status", check.Status)});
    return false;
  }
  return true;
}

asio::awaitable<Result<std::vector<model::ServerStartedEvent>>> Discovery::Servers(
    const Context& ctx) {
  auto services = co_await consul_->CatalogServices(ctx);
  if (!services) co_return Errorf("failed to query Consul catalog: {}", services.error());

  // Server names in order of first appearance, and their healthy instances.
  std::vector<std::string> names;
  // The map iterates in name order, which is why `names` separately keeps the order of first
  // appearance for the result.
  std::map<std::string, std::vector<ServiceEntry>> instances;
  for (const auto& [service, tags] : *services) {
    if (std::find(tags.begin(), tags.end(), kMCPServerTag) == tags.end()) continue;
    auto entries = co_await consul_->HealthService(ctx, service);
    // Cancelled (the process stops): a list without the remaining services would be taken for
    // the whole of Consul.
    if (auto err = ctx.Err()) co_return err;
    // One service that cannot be queried is left out of the list, whereas a failure of the catalog
    // query above fails the whole call.
    if (!entries) {
      logger_.Warn("Failed to get health for service",
                   {logf::String("service", service), logf::Err(entries.error())});
      continue;
    }
    for (auto& entry : *entries) {
      if (!keepHealthy(entry)) continue;
      // Copied into a string because the entry, which owns the metadata, is moved into the group
      // below.
      std::string name(Meta(entry, "server_name"));
      if (name.empty()) continue;
      // Instances of different Consul services that carry the same `server_name` land in one group
      // and so become one server.
      auto [it, added] = instances.try_emplace(name);
      if (added) names.push_back(name);
      it->second.push_back(std::move(entry));
    }
  }

  std::vector<model::ServerStartedEvent> servers;
  for (const auto& name : names) {
    if (auto server = mergeServerEndpoints(name, instances[name])) {
      servers.push_back(std::move(*server));
    }
  }
  co_return servers;
}

// The first entry alone decides the id, groups and secrets flag; the others add only their URL and
// health. If the first has no `server_id`, the whole server is dropped, even if a later entry has
// one.
std::optional<model::ServerStartedEvent> Discovery::mergeServerEndpoints(
    const std::string& serverName, const std::vector<ServiceEntry>& entries) {
  if (entries.empty()) return std::nullopt;
  const auto& first = entries.front();
  auto serverID = Meta(first, "server_id");
  if (serverID.empty()) {
    logger_.Warn("Service missing server_id metadata",
                 {logf::String("server_name", serverName),
                  logf::String("service_name", first.Service.Service)});
    return std::nullopt;
  }

  model::ServerStartedEvent server;
  server.ID = std::string(serverID);
  server.Name = serverName;
  server.Groups = ParseGroups(Meta(first, "groups"));
  server.RequiresSecrets = ParseBoolMeta(Meta(first, "requires_secrets"));
  server.IsAvailable = true;
  for (const auto& entry : entries) {
    server.EndpointURLs.push_back(InstanceURL(entry));
    // One failing instance makes the whole server unavailable. `Servers` passes only entries that
    // `keepHealthy` accepted, so from there the flag stays true.
    if (!isServiceHealthy(entry)) server.IsAvailable = false;
  }
  // The time of this merge, not one reported by Consul.
  server.LastHeartbeat = std::chrono::system_clock::now();
  server.IsQuorvexInstance = true;
  return server;
}

asio::awaitable<Result<std::vector<std::string>>> Discovery::HealthyInstances(
    const Context& ctx, std::string_view serverName) {
  // For the server name "docs" this asks for "mcp-docs-server"; neither the tag nor the
  // `server_name` metadata that `Servers` relies on is looked at.
  const std::string service = fmt::format("mcp-{}-server", serverName);
  auto entries = co_await consul_->HealthService(ctx, service);
  if (!entries) {
    co_return Errorf("failed to query Consul for service {}: {}", service, entries.error());
  }
  if (entries->empty()) co_return Errorf("no instances of service {} found", service);
  std::vector<std::string> urls;
  for (const auto& entry : *entries) {
    if (keepHealthy(entry)) urls.push_back(InstanceURL(entry));
  }
  // Together with the check for no instances above, this means that a successful result holds at
  // least one URL.
  if (urls.empty()) co_return Errorf("no healthy instances of service {} found", service);
  co_return urls;
}

}  // namespace quorvex::proxy::service
