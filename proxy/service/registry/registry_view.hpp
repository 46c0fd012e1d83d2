// What one request sees of the registry, read in one round trip.
//
// The shared lists (servers, tools, prompts, resources) can hold thousands of entries, and every
// MCP request needs one of them. Decoding megabytes of JSON per request is not affordable, so the
// cache keeps each list decoded in process memory as an immutable snapshot, stamped with the
// list's version key and length. Every writer of a list stores a fresh random version beside it
// in the same transaction, so a request revalidates its snapshots with a GET of the version and a
// STRLEN of the list (sent together with the request's other reads, one round trip), and fetches
// and decodes a list again only after it changed: every read still sees the latest Redis state,
// also what another proxy process wrote. A list that vanished (a Redis that lost its data) takes
// its version with it and reads as missing.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/errors/error.hpp"
#include "common/utils/strings.hpp"
#include "proxy/model/items.hpp"
#include "proxy/model/preferences.hpp"
#include "proxy/model/server.hpp"

namespace quorvex::proxy::service {

// One version of a shared item list, decoded once and shared read-only by every request that
// sees that version.
template <class T>
struct ItemSnapshot {
  // False when the list is not stored (or unreadable): not the same answer as an empty list.
  bool Found = false;
  std::vector<T> Items;
  // Each item as an MCP list answer carries it, encoded once.
  std::vector<std::string> MCPEntries;
  // Position of the first item of each key: the name of a tool or prompt, the URI of a resource,
  // the URI template of a resource template.
  std::unordered_map<std::string, std::size_t, common::utils::StringHash, std::equal_to<>> First;
  // The server of each item as an index into `ServerNames`, so that a request judges each
  // server once rather than each item.
  std::vector<std::uint32_t> ServerOf;
  std::vector<std::string> ServerNames;

  // The first item with the key, or null.
  const T* Find(std::string_view key) const {
    auto it = First.find(key);
    return it == First.end() ? nullptr : &Items[it->second];
  }
};

// One version of the server list.
struct ServerSnapshot {
  bool Found = false;
  std::vector<model::ServerStartedEvent> Servers;
  // Position of the first entry of each name.
  std::unordered_map<std::string, std::size_t, common::utils::StringHash, std::equal_to<>> ByName;

  const model::ServerStartedEvent* Find(std::string_view name) const {
    auto it = ByName.find(name);
    return it == ByName.end() ? nullptr : &Servers[it->second];
  }
};

// Which parts of the registry a request reads.
struct ViewRequest {
  bool Servers = false;
  bool Tools = false;
  bool Prompts = false;
  bool Resources = false;
  bool ResourceTemplates = false;
  // The user whose own lists and switches are read (those below); empty reads none.
  std::string UserID;
  bool UserTools = false;
  bool UserPrompts = false;
  bool UserResources = false;
  bool UserResourceTemplates = false;
  bool Preferences = false;

  bool operator==(const ViewRequest&) const = default;
};

// What a list answer of the user's reads: the servers, the user's switches, the shared list of
// the kind and the user's own list of it.
ViewRequest ListView(std::string_view userID, bool tools, bool prompts, bool resources,
                     bool resourceTemplates = false);

struct RegistryView {
  // Set for every shared list asked for (possibly not `Found`).
  std::shared_ptr<const ServerSnapshot> Servers;
  std::shared_ptr<const ItemSnapshot<model::Tool>> Tools;
  std::shared_ptr<const ItemSnapshot<model::Prompt>> Prompts;
  std::shared_ptr<const ItemSnapshot<model::Resource>> Resources;
  std::shared_ptr<const ItemSnapshot<model::ResourceTemplate>> ResourceTemplates;
  // The user's own lists; nullopt when not stored (or unreadable).
  std::optional<std::vector<model::Tool>> UserTools;
  std::optional<std::vector<model::Prompt>> UserPrompts;
  std::optional<std::vector<model::Resource>> UserResources;
  std::optional<std::vector<model::ResourceTemplate>> UserResourceTemplates;
  // The user's switches; nullopt when they could not be read (every server then counts as
  // switched on, as `IsServerEnabled` answers).
  std::optional<model::UserServerPreferences> Preferences;
  // The first read that failed in Redis (not a missing key, not unreadable JSON, which are
  // logged); what it would have read is empty.
  common::Error Err;

  // Whether the user switched the server off; unreadable switches mean on.
  bool IsServerEnabled(std::string_view serverID) const;
};

// The items of one kind a user may see, in answer order: the kept positions of the shared
// snapshot, then the user's own items.
template <class T>
struct VisibleItems {
  std::shared_ptr<const ItemSnapshot<T>> Shared;
  std::vector<std::size_t> SharedKept;
  std::vector<T> Own;
  // False where the REST answer writes its list as null: no shared list stored, or nothing kept
  // of a non-empty one, and no own item added.
  bool Present = false;

  std::size_t size() const { return SharedKept.size() + Own.size(); }
};

}  // namespace quorvex::proxy::service
