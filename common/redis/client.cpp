#include "common/redis/client.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <mutex>
#include <thread>

#include "common/redis/connection.hpp"
#include "common/redis/tls.hpp"
#include "common/utils/host_port.hpp"

namespace quorvex::common::redis {

namespace detail {

namespace {

std::atomic<std::uint64_t> next_client_id{1};

constexpr Nanos kDefaultDialTimeout = std::chrono::seconds(5);
constexpr Nanos kDefaultReadTimeout = std::chrono::seconds(3);
constexpr Nanos kDefaultIdleTimeout = std::chrono::minutes(5);
constexpr int kConnectionsPerCore = 10;

// Zero takes the default, a negative value means "no limit" (stored as zero).
Nanos Setting(Nanos configured, Nanos fallback) {
  if (configured.count() == 0) return fallback;
  if (configured.count() < 0) return Nanos{0};
  return configured;
}

Result<std::pair<std::string, std::string>> SplitAddress(const std::string& address) {
  if (address.empty()) return NewError("redis: address is empty");
  auto split = utils::SplitHostPortOr(address, "6379");
  if (!split) return NewError("redis: bad address " + address);
  return std::make_pair(std::string(split->host), std::string(split->port));
}

}  // namespace

struct Shard;

// A caller waiting for room in the pool. It is served either with a free slot (it then dials) or,
// when a connection of its own shard comes back, with that connection.
struct SlotWait : Waiter {
  SlotWait(asio::any_io_executor ex, Shard* s) : Waiter(std::move(ex)), shard(s) {}
  Shard* shard;
  bool granted = false;                // a slot was handed over (guarded by the pool's mutex)
  std::shared_ptr<Connection> handed;  // set on the waiter's own thread
};

// Counts the open connections of a client against its pool size. Thread-safe: shards on every
// I/O thread share it.
class Pool {
 public:
  explicit Pool(int max) : max_(max) {}

  bool TryTake() {
    std::lock_guard lock(mu_);
    if (open_ >= max_) return false;
    ++open_;
    return true;
  }

  // A connection closed: its slot goes to the first waiter, if any.
  void Release() {
    std::shared_ptr<SlotWait> w;
    {
      std::lock_guard lock(mu_);
      if (waiters_.empty()) {
        --open_;
        return;
      }
      w = std::move(waiters_.front());
      waiters_.pop_front();
      w->granted = true;
    }
    asio::post(w->executor(), [w] { w->Fire(); });
  }

  void Enqueue(std::shared_ptr<SlotWait> w) {
    std::lock_guard lock(mu_);
    waiters_.push_back(std::move(w));
    has_waiters_ = true;
  }

  // Removes a waiter that gave up; true when it had been granted a slot meanwhile.
  bool Forget(const std::shared_ptr<SlotWait>& w) {
    std::lock_guard lock(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);
    has_waiters_ = !waiters_.empty();
    return w->granted;
  }

  // Takes the first waiter that runs on `shard`'s thread, to hand it a connection directly.
  std::shared_ptr<SlotWait> TakeWaiterOf(const Shard* shard) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [&](const auto& w) { return w->shard == shard; });
    if (it == waiters_.end()) return nullptr;
    auto w = std::move(*it);
    waiters_.erase(it);
    has_waiters_ = !waiters_.empty();
    return w;
  }

  bool HasWaiters() const { return has_waiters_.load(std::memory_order_relaxed); }

  void FailWaiters(const Error& err) {
    std::deque<std::shared_ptr<SlotWait>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(waiters_);
      has_waiters_ = false;
    }
    for (auto& w : all) asio::post(w->executor(), [w, err] { w->Fire(err); });
  }

 private:
  std::mutex mu_;
  int open_ = 0;
  const int max_;
  std::deque<std::shared_ptr<SlotWait>> waiters_;
  std::atomic<bool> has_waiters_{false};
};

// The connections of one io_context; touched only by the thread that drives it.
struct Shard {
  const void* key = nullptr;
  asio::any_io_executor ex;
  std::shared_ptr<Connection> shared;             // the pipelined connection
  std::vector<std::shared_ptr<Connection>> idle;  // own-use connections free for reuse
  std::atomic<std::size_t> idle_count{0};         // read by other threads
};

struct ClientState : std::enable_shared_from_this<ClientState> {
  std::uint64_t id = next_client_id.fetch_add(1);
  std::shared_ptr<const ConnOptions> opts;
  std::shared_ptr<Pool> pool;
  Nanos pool_timeout{0};
  std::atomic<bool> closed{false};

  std::mutex mu;
  std::vector<std::unique_ptr<Shard>> shards;

  Shard& ShardFor(const asio::any_io_executor& ex) {
    const void* key = &asio::query(ex, asio::execution::context);
    struct Cache {
      std::uint64_t client = 0;
      const void* key = nullptr;
      Shard* shard = nullptr;
    };
    thread_local Cache cache;
    if (cache.client == id && cache.key == key) return *cache.shard;
    std::lock_guard lock(mu);
    Shard* found = nullptr;
    for (auto& s : shards) {
      if (s->key == key) found = s.get();
    }
    if (!found) {
      shards.push_back(std::make_unique<Shard>());
      found = shards.back().get();
      found->key = key;
      found->ex = ex;
    }
    cache = Cache{id, key, found};
    return *found;
  }

  // A new connection on `s` (its pool slot is already taken).
  std::shared_ptr<Connection> Dial(Shard& s) {
    auto c = std::make_shared<Connection>(s.ex, opts, [pool = pool] { pool->Release(); });
    c->Start();
    return c;
  }

  std::shared_ptr<Connection> TakeIdle(Shard& s) {
    while (!s.idle.empty()) {
      auto c = std::move(s.idle.back());
      s.idle.pop_back();
      s.idle_count.store(s.idle.size(), std::memory_order_relaxed);
      if (c->IsOpen()) return c;
    }
    return nullptr;
  }

  // A connection for the caller's own use (or to become the shard's pipelined one).
  asio::awaitable<Result<std::shared_ptr<Connection>>> Acquire(Shard& s, const Context& ctx) {
    for (;;) {
      if (closed) co_return ErrClosed;
      if (auto c = TakeIdle(s)) co_return c;
      if (pool->TryTake()) co_return Dial(s);

      auto w = std::make_shared<SlotWait>(s.ex, &s);
      pool->Enqueue(w);
      TrimIdle();
      std::optional<Clock::time_point> limit;
      if (pool_timeout.count() > 0) {
        limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(pool_timeout);
      }
      Error err = co_await w->Wait(ctx, limit, ErrPoolTimeout);
      bool granted = pool->Forget(w);
      if (w->handed) {
        if (!err) co_return std::move(w->handed);
        Release(s, std::move(w->handed));
        co_return err;
      }
      if (granted) {
        if (!err) co_return Dial(s);
        pool->Release();
      }
      if (err) co_return err;
    }
  }

  asio::awaitable<Result<std::shared_ptr<Connection>>> Shared(Shard& s, const Context& ctx) {
    if (s.shared && s.shared->IsOpen()) co_return s.shared;
    auto c = co_await Acquire(s, ctx);
    if (!c.ok()) co_return c.error();
    if (s.shared && s.shared->IsOpen()) {  // another caller got there first
      Release(s, std::move(*c));
      co_return s.shared;
    }
    s.shared = std::move(*c);
    co_return s.shared;
  }

  // An own-use connection comes back.
  void Release(Shard& s, std::shared_ptr<Connection> c) {
    if (!c || !c->IsOpen()) return;
    if (closed) {
      c->Close(ErrClosed);
      return;
    }
    if (c->InFlight() > 0) {
      // The caller gave up on a request. A blocking read stays blocked on the server and would
      // still take the next stream entry for a reader that is gone: close the connection, which
      // ends it. Other replies are read and dropped, then the connection is reused.
      if (c->HasBlockingRequest()) {
        c->Close(NewNetworkError("redis: blocking request abandoned"));
        return;
      }
      std::weak_ptr<ClientState> weak_state = weak_from_this();
      std::weak_ptr<Connection> weak_conn = c;
      Shard* shard = &s;
      c->OnDrained([weak_state, weak_conn, shard] {
        auto state = weak_state.lock();
        auto conn = weak_conn.lock();
        if (state && conn) state->Release(*shard, std::move(conn));
      });
      return;
    }
    if (auto w = pool->TakeWaiterOf(&s)) {
      w->handed = std::move(c);
      w->Fire();
      return;
    }
    if (pool->HasWaiters()) {  // free the slot for a waiter on another thread
      c->Close(NewNetworkError("redis: connection released to the pool"));
      return;
    }
    s.idle.push_back(std::move(c));
    s.idle_count.store(s.idle.size(), std::memory_order_relaxed);
  }

  // Waiters are starving: ask every shard to close its idle own-use connections.
  void TrimIdle() {
    std::lock_guard lock(mu);
    for (auto& s : shards) {
      if (s->idle_count.load(std::memory_order_relaxed) == 0) continue;
      Shard* shard = s.get();
      asio::post(shard->ex, [self = shared_from_this(), shard] {
        if (!self->pool->HasWaiters()) return;
        auto idle = std::move(shard->idle);
        shard->idle.clear();
        shard->idle_count.store(0, std::memory_order_relaxed);
        for (auto& c : idle) c->Close(NewNetworkError("redis: idle connection trimmed"));
      });
    }
  }

  void CloseAll() {
    pool->FailWaiters(ErrClosed);
    std::lock_guard lock(mu);
    for (auto& s : shards) {
      Shard* shard = s.get();
      asio::post(shard->ex, [self = shared_from_this(), shard] {
        if (shard->shared) shard->shared->Close(ErrClosed);
        shard->shared.reset();
        auto idle = std::move(shard->idle);
        shard->idle.clear();
        shard->idle_count.store(0, std::memory_order_relaxed);
        for (auto& c : idle) c->Close(ErrClosed);
      });
    }
  }
};

namespace {

// Hands an own-use connection back to the pool when the holder is done with it.
class Lease {
 public:
  Lease(std::shared_ptr<ClientState> st, Shard& s, std::shared_ptr<Connection> c)
      : st_(std::move(st)), shard_(&s), conn_(std::move(c)) {}
  ~Lease() { st_->Release(*shard_, std::move(conn_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

 private:
  std::shared_ptr<ClientState> st_;
  Shard* shard_;
  std::shared_ptr<Connection> conn_;
};

// Sends `expected` encoded commands on `c` and waits for their replies.
asio::awaitable<Result<std::vector<Reply>>> Call(Connection& c, const Context& ctx,
                                                 const Command* cmd, std::string_view encoded,
                                                 std::size_t expected, Nanos timeout,
                                                 bool blocking = false) {
  auto p = std::make_shared<Pending>(c.executor(), expected, timeout);
  p->blocking = blocking;
  if (cmd) {
    c.Send(p, *cmd);
  } else {
    c.SendEncoded(p, encoded);
  }
  if (auto err = co_await p->Wait(ctx)) co_return err;
  co_return std::move(p->replies);
}

asio::awaitable<Result<Reply>> CallOne(Connection& c, const Context& ctx, const Command& cmd,
                                       Nanos timeout, bool blocking = false) {
  auto r = co_await Call(c, ctx, &cmd, {}, 1, timeout, blocking);
  if (!r.ok()) co_return r.error();
  Reply& reply = r->front();
  if (reply.IsError()) co_return reply.Err();
  co_return std::move(reply);
}

constexpr std::string_view kMulti = "*1\r\n$5\r\nMULTI\r\n";
constexpr std::string_view kExec = "*1\r\n$4\r\nEXEC\r\n";

// Runs a pipeline on `c` and records the per-command results in it.
asio::awaitable<Error> ExecOn(Connection& c, const Context& ctx, Pipeline& p, Nanos timeout) {
  const std::size_t n = p.Size();
  if (n == 0) {
    p.SetResults({}, {});
    co_return Error();
  }
  std::string framed;
  std::string_view payload = p.Encoded();
  std::size_t expected = n;
  if (p.Transactional()) {
    framed.reserve(kMulti.size() + payload.size() + kExec.size());
    framed.append(kMulti).append(payload).append(kExec);
    payload = framed;
    expected += 2;
  }
  auto r = co_await Call(c, ctx, nullptr, payload, expected, timeout);
  if (!r.ok()) {
    p.FailAll(r.error());
    co_return r.error();
  }
  std::vector<Reply>& replies = *r;
  std::vector<Error> errors(n);
  if (!p.Transactional()) {
    Error first;
    for (std::size_t i = 0; i < n; ++i) {
      errors[i] = replies[i].Err();
      if (!first) first = errors[i];
    }
    p.SetResults(std::move(replies), std::move(errors));
    co_return first;
  }
  if (replies.front().IsError()) {  // MULTI refused
    Error err = replies.front().Err();
    p.FailAll(err);
    co_return err;
  }
  Reply& exec = replies.back();
  if (exec.IsNil()) {
    p.FailAll(ErrTxFailed);
    co_return ErrTxFailed;
  }
  if (exec.IsError()) {  // EXECABORT: a command was refused while queuing
    Error abort = exec.Err();
    for (std::size_t i = 0; i < n; ++i) {
      errors[i] = replies[i + 1].IsError() ? replies[i + 1].Err() : abort;
    }
    p.SetResults(std::vector<Reply>(n), std::move(errors));
    co_return abort;
  }
  if (!exec.IsArray() || exec.Elements().size() != n) {
    Error err = NewError("redis: unexpected reply to EXEC: " + exec.Debug());
    p.FailAll(err);
    co_return err;
  }
  Error first;
  for (std::size_t i = 0; i < n; ++i) {
    errors[i] = exec.Elements()[i].Err();
    if (!first) first = errors[i];
  }
  p.SetResults(std::move(exec.Elements()), std::move(errors));
  co_return first;
}

// Read timeout of a command that the server holds for `block`.
Nanos BlockingTimeout(Nanos read_timeout, Nanos block) {
  if (block.count() <= 0 || read_timeout.count() <= 0) return Nanos{0};
  return read_timeout + block;
}

}  // namespace
}  // namespace detail

// ---- Client ----

Client::Client(std::shared_ptr<detail::ClientState> st) : st_(std::move(st)) {}

Client::~Client() {
  Close();
}

Result<std::shared_ptr<Client>> Client::New(const RedisConfig& cfg) {
  auto hp = detail::SplitAddress(cfg.Address);
  if (!hp.ok()) return hp.error();
  auto opts = std::make_shared<detail::ConnOptions>();
  opts->host = hp->first;
  opts->port = hp->second;
  opts->password = cfg.Password;
  opts->database = cfg.Database;
  opts->dial_timeout = detail::Setting(cfg.DialTimeout, detail::kDefaultDialTimeout);
  opts->read_timeout = detail::Setting(cfg.ReadTimeout, detail::kDefaultReadTimeout);
  opts->write_timeout = detail::Setting(cfg.WriteTimeout, opts->read_timeout);
  opts->idle_timeout = detail::Setting(cfg.IdleTimeout, detail::kDefaultIdleTimeout);
  if (cfg.TLS && cfg.TLS->Enabled) {
    auto tls = NewTLSContext(*cfg.TLS);
    if (!tls.ok()) return tls.error();
    opts->tls = std::move(*tls);
    opts->tls_verify = !cfg.TLS->InsecureSkipVerify;
  }
  int pool_size = cfg.PoolSize;
  if (pool_size <= 0) {
    pool_size = detail::kConnectionsPerCore *
                static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
  auto st = std::make_shared<detail::ClientState>();
  st->pool_timeout =
      opts->read_timeout.count() > 0 ? opts->read_timeout + std::chrono::seconds(1) : Nanos{0};
  st->opts = std::move(opts);
  st->pool = std::make_shared<detail::Pool>(pool_size);
  return std::shared_ptr<Client>(new Client(std::move(st)));
}

asio::awaitable<Result<Reply>> Client::Do(const Context& ctx, const Command& cmd) {
  if (cmd.Empty()) co_return NewError("redis: empty command");
  if (st_->closed) co_return ErrClosed;
  if (auto err = ctx.Err()) co_return err;
  auto ex = co_await asio::this_coro::executor;
  detail::Shard& shard = st_->ShardFor(ex);
  std::shared_ptr<detail::Connection> conn = shard.shared;
  if (!conn || !conn->IsOpen()) {
    auto c = co_await st_->Shared(shard, ctx);
    if (!c.ok()) co_return c.error();
    conn = std::move(*c);
  }
  co_return co_await detail::CallOne(*conn, ctx, cmd, st_->opts->read_timeout);
}

asio::awaitable<Error> Client::Exec(const Context& ctx, Pipeline& p) {
  if (st_->closed) {
    p.FailAll(ErrClosed);
    co_return ErrClosed;
  }
  if (p.Empty()) {
    p.SetResults({}, {});
    co_return Error();
  }
  if (auto err = ctx.Err()) {
    p.FailAll(err);
    co_return err;
  }
  auto ex = co_await asio::this_coro::executor;
  detail::Shard& shard = st_->ShardFor(ex);
  auto conn = co_await st_->Shared(shard, ctx);
  if (!conn.ok()) {
    p.FailAll(conn.error());
    co_return conn.error();
  }
  // MULTI ... EXEC goes out as one contiguous block, so the shared connection is safe for it.
  co_return co_await detail::ExecOn(**conn, ctx, p, st_->opts->read_timeout);
}

asio::awaitable<Result<Reply>> Client::DoBlocking(const Context& ctx, const Command& cmd,
                                                  Nanos block) {
  if (st_->closed) co_return ErrClosed;
  if (auto err = ctx.Err()) co_return err;
  auto ex = co_await asio::this_coro::executor;
  detail::Shard& shard = st_->ShardFor(ex);
  auto conn = co_await st_->Acquire(shard, ctx);
  if (!conn.ok()) co_return conn.error();
  detail::Lease lease(st_, shard, *conn);
  co_return co_await detail::CallOne(**conn, ctx, cmd,
                                     detail::BlockingTimeout(st_->opts->read_timeout, block), true);
}

asio::awaitable<Error> Client::Watch(const Context& ctx, const std::vector<std::string>& keys,
                                     WatchFn fn) {
  if (st_->closed) co_return ErrClosed;
  if (auto err = ctx.Err()) co_return err;
  auto ex = co_await asio::this_coro::executor;
  detail::Shard& shard = st_->ShardFor(ex);
  auto conn = co_await st_->Acquire(shard, ctx);
  if (!conn.ok()) co_return conn.error();
  detail::Lease lease(st_, shard, *conn);
  Tx tx(st_, *conn);
  if (!keys.empty()) {
    Command watch{"WATCH"};
    for (const auto& k : keys) watch.Arg(k);
    // Counted as watching once sent: a caller that gives up before the answer leaves a WATCH
    // that still takes effect on the server, and the connection must not go back to the pool
    // with it (the next transaction on it would fail for keys it never watched).
    tx.watching_ = true;
    auto r = co_await tx.Do(ctx, watch);
    if (!r.ok()) co_return r.error();
  }
  co_return co_await fn(tx);
}

Error Client::Close() {
  if (st_->closed.exchange(true)) return ErrClosed;
  st_->CloseAll();
  return {};
}

// ---- Tx ----

Tx::Tx(std::shared_ptr<detail::ClientState> st, std::shared_ptr<detail::Connection> conn)
    : st_(std::move(st)), conn_(std::move(conn)) {}

Tx::~Tx() {
  // The connection goes back to the pool: drop the WATCH without waiting for the answer (it is
  // read and dropped ahead of whatever the next user sends).
  if (watching_ && conn_->IsOpen()) {
    auto p = std::make_shared<detail::Pending>(conn_->executor(), 1, st_->opts->read_timeout);
    conn_->Send(std::move(p), Command{"UNWATCH"});
  }
}

asio::awaitable<Result<Reply>> Tx::Do(const Context& ctx, const Command& cmd) {
  if (cmd.Empty()) co_return NewError("redis: empty command");
  if (auto err = ctx.Err()) co_return err;
  co_return co_await detail::CallOne(*conn_, ctx, cmd, st_->opts->read_timeout);
}

asio::awaitable<Error> Tx::Exec(const Context& ctx, Pipeline& p) {
  if (auto err = ctx.Err()) {
    p.FailAll(err);
    co_return err;
  }
  // EXEC (or its failure) ends the WATCH on the server.
  if (p.Transactional() && !p.Empty()) watching_ = false;
  co_return co_await detail::ExecOn(*conn_, ctx, p, st_->opts->read_timeout);
}

asio::awaitable<Result<Reply>> Tx::DoBlocking(const Context& ctx, const Command& cmd, Nanos block) {
  if (auto err = ctx.Err()) co_return err;
  auto r = co_await detail::CallOne(*conn_, ctx, cmd,
                                    detail::BlockingTimeout(st_->opts->read_timeout, block), true);
  // Given up while the server still holds the read: the connection is of no further use.
  if (!r.ok() && conn_->HasBlockingRequest()) {
    conn_->Close(NewNetworkError("redis: blocking request abandoned"));
  }
  co_return r;
}

// ---- NewClient ----

asio::awaitable<Result<std::shared_ptr<Client>>> NewClient(const Context& ctx,
                                                           const RedisConfig& cfg) {
  RedisConfig plain;
  plain.Address = cfg.Address;
  plain.Password = cfg.Password;
  plain.Database = cfg.Database;
  plain.DialTimeout = cfg.DialTimeout;
  plain.ReadTimeout = cfg.ReadTimeout;
  plain.WriteTimeout = cfg.WriteTimeout;
  // The same TLS settings as every other connection to this Redis (the message bus's): a server
  // that speaks only TLS is reachable, and nothing travels in clear text beside it.
  plain.TLS = cfg.TLS;
  auto client = Client::New(plain);
  if (!client.ok()) co_return Errorf("failed to connect to Redis: {}", client.error());
  if (auto err = co_await (*client)->Ping(ctx)) {
    (*client)->Close();
    co_return Errorf("failed to connect to Redis: {}", err);
  }
  co_return std::move(*client);
}

// ---- Script ----

Script::Script(std::string source) : source_(std::move(source)) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(source_.data(), source_.size(), digest, &len, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  sha1_.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    sha1_ += kHex[digest[i] >> 4];
    sha1_ += kHex[digest[i] & 0xf];
  }
}

asio::awaitable<Result<Reply>> Script::Run(Cmdable& c, const Context& ctx,
                                           const std::vector<std::string>& keys,
                                           const std::vector<std::string>& args) const {
  auto r = co_await c.EvalSha(ctx, sha1_, keys, args);
  if (r.ok()) co_return r;
  auto* server = As<ServerError>(r.error());
  if (!server || server->Prefix() != "NOSCRIPT") co_return r;
  co_return co_await c.Eval(ctx, source_, keys, args);
}

}  // namespace quorvex::common::redis
