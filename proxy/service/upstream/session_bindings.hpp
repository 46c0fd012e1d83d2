// The upstream sessions bound to client sessions, kept in Redis beside them so that every proxy
// process uses the same upstream session for one client session (an upstream session id is only a
// header: any process can send in it).
//
// Layout: the hash "session_upstreams:<client session id>", one field per server and instance
// ("<server id> <upstream URL>"), each value the JSON of a `Binding`; the sorted set
// "proxy:session_upstreams:expiry" holds every client session with bindings, scored by the time
// (Unix milliseconds) its session expires unless used again. The hash outlives its session by
// `kBindingsMargin`, so that the sweep still finds what to end after the session's key expired;
// the sweep moves a score (and the hash's expiry) on when the session was used meanwhile.
//
// Nothing secret is stored: URLs are kept without injected query secrets, and the fingerprint of
// the secrets a session was opened with names their Vault version, never their values.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/redis/client.hpp"

namespace quorvex::proxy::service::upstream {

namespace asio = boost::asio;

inline constexpr std::string_view kBindingsKeyPrefix = "session_upstreams:";
inline constexpr std::string_view kBindingsExpiryKey = "proxy:session_upstreams:expiry";
// How long a client session's bindings outlive its key, for the sweep to end them.
inline constexpr auto kBindingsMargin = std::chrono::hours(1);

struct Binding {
  std::string ServerID;
  // The upstream MCP endpoint, without secrets.
  std::string URL;
  // The upstream's Mcp-Session-Id.
  std::string SessionID;
  // What secrets the session was opened with (`SecretsFingerprint`); empty without secrets.
  std::string Fingerprint;

  friend bool operator==(const Binding&, const Binding&) = default;
};

// The hash field of a server's instance.
std::string BindingField(std::string_view serverID, std::string_view url);

// What `Bind` found.
struct BindOutcome {
  enum class Kind {
    Bound,       // the new binding is stored
    Lost,        // another binding was there (`Current`); nothing stored
    ClientGone,  // the client session no longer exists; nothing stored
  };
  Kind Result = Kind::Bound;
  std::optional<Binding> Current;
};

// A client session whose bindings the sweep claimed: its session expired.
struct ExpiredBindings {
  std::string ClientSessionID;
  std::vector<Binding> Bindings;
};

class SessionBindings {
 public:
  explicit SessionBindings(std::shared_ptr<common::redis::Client> redis);

  // The bindings of a client session, by field.
  asio::awaitable<common::Result<std::vector<std::pair<std::string, Binding>>>> All(
      const common::Context& ctx, std::string_view clientSessionID);
  asio::awaitable<common::Result<std::optional<Binding>>> Get(const common::Context& ctx,
                                                              std::string_view clientSessionID,
                                                              std::string_view field);
  // Stores `binding` under `field` while the field still holds `expected` (nullopt: nothing) and
  // the client session exists; the hash's expiry follows the session's.
  asio::awaitable<common::Result<BindOutcome>> Bind(const common::Context& ctx,
                                                    std::string_view clientSessionID,
                                                    std::string_view field, const Binding& binding,
                                                    const std::optional<Binding>& expected);
  // Removes every binding of a client session and returns them (its session is ending).
  asio::awaitable<common::Result<std::vector<Binding>>> TakeAll(const common::Context& ctx,
                                                                std::string_view clientSessionID);
  // Claims the bindings of at most `limit` client sessions whose expiry score is before `now`
  // and whose session key is gone; sessions used meanwhile get their score moved on. Each
  // claim is atomic, so of several processes sweeping at once one ends each session.
  asio::awaitable<common::Result<std::vector<ExpiredBindings>>> ClaimExpired(
      const common::Context& ctx, std::chrono::system_clock::time_point now,
      std::size_t limit = 100);

 private:
  std::shared_ptr<common::redis::Client> redis_;
};

}  // namespace quorvex::proxy::service::upstream
