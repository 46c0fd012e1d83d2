// Asynchronous Redis client on Asio coroutines.
//
// One `Client` is shared by the whole process. Commands from any number of coroutines share a
// few connections by pipelining: each I/O thread (each io_context a caller runs on) gets its own
// shard with one pipelined connection, so a connection is only ever touched by the thread that
// drives it and no lock is taken per command. Blocking stream reads and watched transactions take
// a connection of their own from the same pool, which bounds the number of open connections
// (`PoolSize`). A lost connection is dialed again by the next command; commands that were in flight
// on it fail with the reason.
//
// Every command takes the caller's `Context` first: its deadline and cancellation end the wait,
// and the reply, when it comes, is read and dropped so the connection stays in step.
//
// Rules of use:
//  - the io_context a caller runs on must be driven by one thread (as `runtime::IoPool` does);
//  - arguments passed by reference or view must stay alive until the command is awaited (the
//    usual rule for lazily started coroutines: `co_await client->Get(ctx, key)` is always fine);
//  - close (or destroy) the client before destroying the io_contexts it was used on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/redis/command.hpp"
#include "common/redis/errors.hpp"
#include "common/redis/pipeline.hpp"
#include "common/redis/redis_config.hpp"
#include "common/redis/reply.hpp"
#include "common/redis/stream_types.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::redis {

namespace asio = boost::asio;

namespace detail {
struct ClientState;
class Connection;
}  // namespace detail

struct ScanPage {
  std::vector<std::string> Keys;
  std::uint64_t Cursor = 0;  // 0 when the walk is complete
};

// The command set, shared by the client and by a watched transaction.
class Cmdable {
 public:
  virtual ~Cmdable() = default;

  // Sends one command. A top-level error reply comes back as a `ServerError` with the server's
  // text; a nil answer stays a nil `Reply`.
  // `Do(ctx, {"GET", key})` and `Do(ctx, args)` (a vector of strings) both make the `Command`.
  virtual asio::awaitable<Result<Reply>> Do(const Context& ctx, const Command& cmd) = 0;

  // Sends the queued commands in one round trip (wrapped in MULTI/EXEC when the pipeline is
  // transactional; an empty pipeline sends nothing). Returns the first failure: the round trip's,
  // `ErrTxFailed` when a watched key changed, the server's EXECABORT, or the first command's error
  // reply. The per-command results stay in the pipeline.
  virtual asio::awaitable<Error> Exec(const Context& ctx, Pipeline& p) = 0;

  asio::awaitable<Error> Ping(const Context& ctx);
  // `ErrNil` when the key does not exist.
  asio::awaitable<Result<std::string>> Get(const Context& ctx, std::string_view key);
  // `expiry` of zero (or less) stores the key without expiry.
  asio::awaitable<Error> Set(const Context& ctx, std::string_view key, std::string_view value,
                             Nanos expiry = Nanos{0});
  // SET ... NX: true when the key was written.
  asio::awaitable<Result<bool>> SetNX(const Context& ctx, std::string_view key,
                                      std::string_view value, Nanos expiry = Nanos{0});
  // The number of keys removed; no keys sends nothing.
  asio::awaitable<Result<std::int64_t>> Del(const Context& ctx,
                                            const std::vector<std::string>& keys);
  asio::awaitable<Result<std::int64_t>> Exists(const Context& ctx,
                                               const std::vector<std::string>& keys);
  asio::awaitable<Result<std::int64_t>> Incr(const Context& ctx, std::string_view key);
  // True when the key exists and the expiry was set.
  asio::awaitable<Result<bool>> Expire(const Context& ctx, std::string_view key, Nanos ttl);
  // Remaining time to live (millisecond precision): `ErrNil` for a missing key, -1ns for a key
  // without expiry.
  asio::awaitable<Result<Nanos>> TTL(const Context& ctx, std::string_view key);
  asio::awaitable<Result<std::vector<std::string>>> Keys(const Context& ctx,
                                                         std::string_view pattern);
  asio::awaitable<Result<ScanPage>> Scan(const Context& ctx, std::uint64_t cursor,
                                         std::string_view match, std::int64_t count);
  // Every key matching `match`, by a full SCAN walk (each key once).
  asio::awaitable<Result<std::vector<std::string>>> ScanAll(const Context& ctx,
                                                            std::string_view match,
                                                            std::int64_t count = 100);
  asio::awaitable<Result<Reply>> Eval(const Context& ctx, std::string_view script,
                                      const std::vector<std::string>& keys,
                                      const std::vector<std::string>& args);
  asio::awaitable<Result<Reply>> EvalSha(const Context& ctx, std::string_view sha1,
                                         const std::vector<std::string>& keys,
                                         const std::vector<std::string>& args);
  // SCRIPT LOAD: the script's SHA1 digest.
  asio::awaitable<Result<std::string>> ScriptLoad(const Context& ctx, std::string_view script);

  // Streams.
  // The new entry's ID.
  asio::awaitable<Result<std::string>> XAdd(const Context& ctx, const XAddArgs& args);
  asio::awaitable<Result<std::int64_t>> XLen(const Context& ctx, std::string_view stream);
  asio::awaitable<Result<XStreamInfo>> XInfoStream(const Context& ctx, std::string_view stream);
  asio::awaitable<Result<std::vector<XInfoGroup>>> XInfoGroups(const Context& ctx,
                                                               std::string_view stream);
  // XGROUP CREATE stream group start [MKSTREAM].
  asio::awaitable<Error> XGroupCreate(const Context& ctx, std::string_view stream,
                                      std::string_view group, std::string_view start,
                                      bool mkstream = false);
  // A read with `Block` runs on a connection of its own; `ErrNil` when nothing arrived in time.
  asio::awaitable<Result<std::vector<XStream>>> XReadGroup(const Context& ctx,
                                                           const XReadGroupArgs& args);
  asio::awaitable<Result<std::vector<XPendingEntry>>> XPendingExt(const Context& ctx,
                                                                  const XPendingExtArgs& args);
  // The entries that were claimed.
  asio::awaitable<Result<std::vector<XMessage>>> XClaim(const Context& ctx, const XClaimArgs& args);
  // The number of entries acknowledged.
  asio::awaitable<Result<std::int64_t>> XAck(const Context& ctx, std::string_view stream,
                                             std::string_view group,
                                             const std::vector<std::string>& ids);

 protected:
  // Sends a command that the server holds for up to `block` (zero: without limit).
  virtual asio::awaitable<Result<Reply>> DoBlocking(const Context& ctx, const Command& cmd,
                                                    Nanos block) = 0;
};

// A transaction's own connection, on which WATCH was sent (see `Client::Watch`).
class Tx final : public Cmdable {
 public:
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  asio::awaitable<Result<Reply>> Do(const Context& ctx, const Command& cmd) override;
  // Usually given a transactional pipeline: EXEC fails with `ErrTxFailed` when a watched key
  // changed since WATCH.
  asio::awaitable<Error> Exec(const Context& ctx, Pipeline& p) override;

 protected:
  asio::awaitable<Result<Reply>> DoBlocking(const Context& ctx, const Command& cmd,
                                            Nanos block) override;

 private:
  friend class Client;
  Tx(std::shared_ptr<detail::ClientState> st, std::shared_ptr<detail::Connection> conn);

  std::shared_ptr<detail::ClientState> st_;
  std::shared_ptr<detail::Connection> conn_;
  bool watching_ = false;
};

using WatchFn = std::function<asio::awaitable<Error>(Tx&)>;

class Client final : public Cmdable {
 public:
  // A client with every setting of `cfg`: address, password (AUTH), database (SELECT), pool size,
  // dial/read/write timeouts, idle time and TLS. Nothing is dialed yet. Zero durations take the
  // defaults (dial 5s, read 3s, write = read, idle 5m), negative ones mean no limit; a pool size
  // of zero means ten connections per core.
  static Result<std::shared_ptr<Client>> New(const RedisConfig& cfg);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  asio::awaitable<Result<Reply>> Do(const Context& ctx, const Command& cmd) override;
  asio::awaitable<Error> Exec(const Context& ctx, Pipeline& p) override;

  // Optimistic transaction: WATCHes `keys` on a connection taken for the transaction alone and
  // runs `fn`, which reads through the `Tx` and queues its writes in a transactional pipeline
  // given to `Tx::Exec`. Returns `fn`'s error; `ErrTxFailed` means a watched key changed and the
  // caller should retry.
  asio::awaitable<Error> Watch(const Context& ctx, const std::vector<std::string>& keys,
                               WatchFn fn);

  // Closes every connection; later commands fail with `ErrClosed`. A second call returns
  // `ErrClosed`.
  Error Close();

 protected:
  asio::awaitable<Result<Reply>> DoBlocking(const Context& ctx, const Command& cmd,
                                            Nanos block) override;

 private:
  explicit Client(std::shared_ptr<detail::ClientState> st);
  std::shared_ptr<detail::ClientState> st_;
};

// The process's shared client: address, password, database, the dial, read and write timeouts
// and the TLS settings of `cfg`; pool size and idle time stay at the client's defaults. Sends
// PING with `ctx`; on failure returns "failed to connect to Redis: %w" and no client.
asio::awaitable<Result<std::shared_ptr<Client>>> NewClient(const Context& ctx,
                                                           const RedisConfig& cfg);

// A Lua script run by its digest, loaded on first use (EVALSHA, then EVAL on NOSCRIPT).
class Script {
 public:
  explicit Script(std::string source);
  const std::string& Hash() const { return sha1_; }
  asio::awaitable<Result<Reply>> Run(Cmdable& c, const Context& ctx,
                                     const std::vector<std::string>& keys,
                                     const std::vector<std::string>& args) const;

 private:
  std::string source_;
  std::string sha1_;
};

}  // namespace quorvex::common::redis
