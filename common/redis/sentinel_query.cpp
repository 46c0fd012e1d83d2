/*
 * Finds the Redis primary by question and answer. `AskSentinels` goes through the configured
 * sentinels in order, and each candidate has to confirm its role before its address is returned.
 * Both questions go through `CallOnce`, with options that `OptionsFor` derives from the same data
 * node settings. `ParseSwitchMaster` is the other source of an address: it reads one from an
 * announcement, without asking any node.
 */
#include "common/redis/sentinel_query.hpp"

#include <boost/asio/this_coro.hpp>
#include <sstream>
#include <vector>

#include "common/redis/errors.hpp"

namespace quorvex::common::redis::detail {

namespace asio = boost::asio;

// Works on a copy, so `base` stays as it was. The password is passed separately because sentinels
// and data nodes may have different ones while sharing timeouts and TLS.
Result<std::shared_ptr<const ConnOptions>> OptionsFor(const ConnOptions& base,
                                                      const std::string& address,
                                                      const std::string& password) {
  auto hp = SplitAddress(address);
  if (!hp.ok()) return hp.error();
  auto opts = std::make_shared<ConnOptions>(base);
  opts->host = hp->first;
  opts->port = hp->second;
  opts->password = password;
  opts->database = 0;
  return std::shared_ptr<const ConnOptions>(std::move(opts));
}

asio::awaitable<Result<Reply>> CallOnce(std::shared_ptr<const ConnOptions> opts, const Context& ctx,
                                        const Command& cmd) {
  auto ex = co_await asio::this_coro::executor;
  // Read before `opts` is moved into the connection; the pointer is null after that.
  const Nanos timeout = opts->read_timeout;
  auto conn = std::make_shared<Connection>(ex, std::move(opts), std::function<void()>{});
  conn->Start();
  auto p = std::make_shared<Pending>(ex, 1, timeout);
  conn->Send(p, cmd);
  Error err = co_await p->Wait(ctx);
  // Closed before the result is looked at, so a failed wait releases the connection too.
  conn->Close(NewNetworkError("redis: connection closed after its one command"));
  if (err) co_return err;
  Reply& reply = p->replies.front();
  if (reply.IsError()) co_return reply.Err();
  co_return std::move(reply);
}

asio::awaitable<Result<Endpoint>> AskSentinels(const ConnOptions& node, const SentinelConfig& cfg,
                                               const Context& ctx) {
  // Holds the latest failure only: if the first sentinel times out and the second names a replica,
  // the final error tells of the replica. This first text survives only when the address list is
  // empty.
  Error last = NewError("no sentinel address is configured");
  for (const auto& address : cfg.Addresses) {
    auto sentinel = OptionsFor(node, address, cfg.Password);
    if (!sentinel.ok()) {
      last = sentinel.error();
      continue;
    }
    auto named = co_await CallOnce(*sentinel, ctx,
                                   Command{"SENTINEL", "get-master-addr-by-name", cfg.MasterName});
    if (!named.ok()) {
      last = Errorf("sentinel {}: {}", address, named.error());
      continue;
    }
    // A sentinel answers nil for a name it does not monitor; `Elements()` is then empty, so taking
    // the reference before the type check is fine.
    const auto& parts = named->Elements();
    if (!named->IsArray() || parts.size() != 2) {
      last = Errorf("sentinel {} does not know {}", address, cfg.MasterName);
      continue;
    }
    const std::string primary = parts[0].Str() + ":" + parts[1].Str();
    // A sentinel that has not yet seen a failover still names the demoted node.
    auto opts = OptionsFor(node, primary, node.password);
    if (!opts.ok()) {
      last = opts.error();
      continue;
    }
    auto role = co_await CallOnce(*opts, ctx, Command{"ROLE"});
    if (!role.ok()) {
      last = Errorf("primary {} named by sentinel {}: {}", primary, address, role.error());
      continue;
    }
    if (!role->IsArray() || role->Elements().empty() || role->Elements()[0].Str() != "master") {
      last = Errorf("{} named by sentinel {} is not a primary", primary, address);
      continue;
    }
    co_return Endpoint{parts[0].Str(), parts[1].Str()};
  }
  co_return Errorf("redis: no sentinel named the primary of {}: {}", cfg.MasterName, last);
}

std::optional<Endpoint> ParseSwitchMaster(std::string_view payload, std::string_view master) {
  std::istringstream in{std::string(payload)};
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(std::move(w));
  // Sentinels announce the switches of every primary they monitor on one channel, hence the name
  // check. With `master` "m", the payload "m old 6379 new 6380" gives host "new" and port "6380".
  if (words.size() != 5 || words[0] != master) return std::nullopt;
  return Endpoint{words[3], words[4]};
}

}  // namespace quorvex::common::redis::detail
