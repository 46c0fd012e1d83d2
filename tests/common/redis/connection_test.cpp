// Connection behaviour against redis-servers of the tests' own: authentication, unreachable
// servers, restarts, timeouts, the pool bound, TLS and callers outside any I/O pool.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "common/readiness/wait.hpp"
#include "common/redis/client.hpp"
#include "common/runtime/io_pool.hpp"
#include "redis_test_fixture.hpp"
#include "support/private_redis.hpp"
#include "support/run_sync.hpp"

namespace quorvex::common::redis::testing {
namespace {

using namespace std::chrono_literals;

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_.Start(); }
  void TearDown() override {
    for (auto& c : clients_) c->Close();
    quorvex::testing::Drain(pool_);
    pool_.Stop();
  }

  template <class F>
  auto Run(F&& f) {
    return quorvex::testing::RunOn(pool_.Context(0), f());
  }

  std::shared_ptr<Client> Make(RedisConfig cfg) {
    auto c = Client::New(cfg);
    if (!c.ok()) throw std::runtime_error(c.error().Message());
    clients_.push_back(*c);
    return *c;
  }

  // A server statistic from INFO, read over a connection of a separate client.
  long long Info(const std::string& address, const std::string& field) {
    RedisConfig cfg;
    cfg.Address = address;
    auto probe = Make(cfg);
    return Run([&]() -> asio::awaitable<long long> {
      auto r = co_await probe->Do(bg_, {"INFO"});
      probe->Close();
      if (!r.ok()) co_return -1;
      auto at = r->Str().find(field + ":");
      if (at == std::string::npos) co_return -1;
      co_return std::atoll(r->Str().c_str() + at + field.size() + 1);
    });
  }

  IoPool pool_{2};
  std::vector<std::shared_ptr<Client>> clients_;
  Context bg_ = Context::Background();
};

TEST_F(ConnectionTest, NewClientPingsAndReportsFailure) {
  PrivateRedis server({"--requirepass", "s3cret"});
  struct Case {
    std::string address;
    std::string password;
    std::string want;  // empty: success; else a piece of the error text
  };
  const Case cases[] = {
      {server.Address(), "s3cret", ""},
      {server.Address(), "wrong", "WRONGPASS"},
      {server.Address(), "", "NOAUTH"},
      {"127.0.0.1:" + std::to_string(FreePort()), "", "redis: dial 127.0.0.1:"},
      {"", "", "redis: address is empty"},
  };
  for (const auto& c : cases) {
    RedisConfig cfg;
    cfg.Address = c.address;
    cfg.Password = c.password;
    cfg.DialTimeout = 2s;
    std::optional<Result<std::shared_ptr<Client>>> made;
    Run([&]() -> asio::awaitable<void> { made.emplace(co_await NewClient(bg_, cfg)); });
    auto& r = *made;
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      clients_.push_back(*r);
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.address << " / " << c.password;
    const std::string text = r.error().Message();
    EXPECT_EQ(text.rfind("failed to connect to Redis: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    if (!c.password.empty()) EXPECT_EQ(text.find(c.password), std::string::npos) << text;
  }
}

TEST_F(ConnectionTest, ReconnectsAfterServerRestart) {
  PrivateRedis server;
  RedisConfig cfg;
  cfg.Address = server.Address();
  cfg.DialTimeout = 1s;
  auto client = Make(cfg);
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await client->Set(bg_, "k", "before"));
  });

  // A blocking read in flight when the server dies fails with the reason.
  auto blocking_read = [&]() -> asio::awaitable<Error> {
    XReadGroupArgs args;
    args.Group = "g";
    args.Consumer = "c";
    args.Streams = {"s"};
    args.Block = 10s;
    if (auto err = co_await client->XGroupCreate(bg_, "s", "g", "$", true)) co_return err;
    auto r = co_await client->XReadGroup(bg_, args);
    co_return r.ok() ? NewError("the read returned entries") : r.error();
  };
  auto blocked = asio::co_spawn(pool_.Context(1), blocking_read(), asio::use_future);
  std::this_thread::sleep_for(300ms);
  server.Stop();
  Error lost = blocked.get();
  ASSERT_TRUE(static_cast<bool>(lost));
  EXPECT_NE(As<NetworkError>(lost), nullptr) << lost.Message();

  Run([&]() -> asio::awaitable<void> {
    auto down = co_await client->Get(bg_, "k");
    CO_ASSERT_TRUE(!down.ok());
    EXPECT_NE(As<NetworkError>(down.error()), nullptr) << down.error().Message();
  });
  server.Start();
  Run([&]() -> asio::awaitable<void> {
    // The server lost its data (no persistence), but the client talks to it again.
    auto after = co_await client->Get(bg_, "k");
    EXPECT_TRUE(Is(after.error(), ErrNil)) << after.error().Message();
    CO_ASSERT_NO_ERROR(co_await client->Set(bg_, "k", "after"));
    EXPECT_EQ(*(co_await client->Get(bg_, "k")), "after");
  });
}

TEST_F(ConnectionTest, ReadTimeoutFailsAStuckCommandAndTheNextOneRedials) {
  PrivateRedis server;
  RedisConfig cfg;
  cfg.Address = server.Address();
  cfg.ReadTimeout = 300ms;
  auto client = Make(cfg);
  auto admin = Make(RedisConfig{.Address = server.Address()});
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await client->Set(bg_, "k", "v"));
    // The server stops answering ordinary clients for a while.
    CO_ASSERT_OK(co_await admin->Do(bg_, {"CLIENT", "PAUSE", "1500", "ALL"}));
    auto start = std::chrono::steady_clock::now();
    auto stuck = co_await client->Get(bg_, "k");
    auto waited = std::chrono::steady_clock::now() - start;
    CO_ASSERT_TRUE(!stuck.ok());
    auto* net = As<NetworkError>(stuck.error());
    CO_ASSERT_TRUE(net != nullptr);
    EXPECT_TRUE(net->Timeout()) << stuck.error().Message();
    EXPECT_LT(waited, 1400ms);
    co_await runtime::SleepFor(bg_, 1500ms);
    auto again = co_await client->Get(bg_, "k");
    CO_ASSERT_OK(again);
    EXPECT_EQ(*again, "v");
  });
}

// A caller that gives up (deadline or cancellation) while its command is on the wire leaves its
// reply to be read and dropped: the next caller on the same connection gets its own reply, never
// the late one. CLIENT PAUSE holds every reply until the first caller has gone. Covered: single
// commands and pipelines on the shared pipelined connection, MULTI/EXEC, and a watched
// transaction whose own connection goes back to the pool (and must not stay watching).
TEST_F(ConnectionTest, AbandonedCommandsNeverHandTheirRepliesToTheNextCaller) {
  PrivateRedis server;
  RedisConfig cfg;
  cfg.Address = server.Address();
  cfg.ReadTimeout = 5s;
  cfg.PoolSize = 2;  // the shared connection and one of a transaction's own: it must be reused
  auto client = Make(cfg);
  auto admin = Make(RedisConfig{.Address = server.Address()});
  using Op = std::function<asio::awaitable<std::string>(const Context&, const std::string&)>;
  auto text = [](const Result<std::string>& r) {
    return r.ok() ? *r : "error: " + r.error().Message();
  };
  const Op single = [&](const Context& ctx,
                        const std::string& key) -> asio::awaitable<std::string> {
    co_return text(co_await client->Get(ctx, key));
  };
  const Op pipeline = [&](const Context& ctx,
                          const std::string& key) -> asio::awaitable<std::string> {
    Pipeline p;
    auto first = p.Get(key);
    auto second = p.Get(key);
    if (auto err = co_await client->Exec(ctx, p)) co_return "error: " + err.Message();
    co_return text(p.Str(first)) + text(p.Str(second));
  };
  const Op multi = [&](const Context& ctx, const std::string& key) -> asio::awaitable<std::string> {
    Pipeline p = Pipeline::Tx();
    auto got = p.Get(key);
    p.Incr("n");
    if (auto err = co_await client->Exec(ctx, p)) co_return "error: " + err.Message();
    co_return text(p.Str(got));
  };
  // Reads the key in a transaction watching it, lets another client change "a" meanwhile, and
  // writes: only a connection that still watches "a" would fail the EXEC.
  const Op watched = [&](const Context& ctx,
                         const std::string& key) -> asio::awaitable<std::string> {
    std::string got;
    Error err = co_await client->Watch(ctx, {key}, [&](Tx& tx) -> asio::awaitable<Error> {
      got = text(co_await tx.Get(ctx, key));
      if (auto e = co_await admin->Set(bg_, "a", "changed")) co_return e;
      Pipeline p = Pipeline::Tx();
      p.Set("w", got);
      co_return co_await tx.Exec(ctx, p);
    });
    co_return err ? "error: " + err.Message() : got;
  };
  struct Case {
    const char* name;
    Op op;
    std::string want;  // what the second caller gets for "b"
  };
  const Case cases[] = {{"single", single, "B"},
                        {"pipeline", pipeline, "BB"},
                        {"MULTI/EXEC", multi, "B"},
                        {"watched transaction", watched, "B"}};
  for (const auto& c : cases) {
    for (bool cancel : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (cancel ? ", cancelled" : ", deadline"));
      Run([&]() -> asio::awaitable<void> {
        CO_ASSERT_NO_ERROR(co_await admin->Set(bg_, "a", "A"));
        CO_ASSERT_NO_ERROR(co_await admin->Set(bg_, "b", "B"));
        CO_ASSERT_NO_ERROR(co_await client->Ping(bg_));
        CO_ASSERT_OK(co_await admin->Do(bg_, {"CLIENT", "PAUSE", "500", "ALL"}));
        auto [ctx, stop] = bg_.WithCancel();
        if (cancel) {
          std::thread([stop = stop] {
            std::this_thread::sleep_for(100ms);
            stop();
          }).detach();
        } else {
          ctx = ctx.WithTimeout(100ms);
        }
        const std::string first = co_await c.op(ctx, "a");
        EXPECT_EQ(first.rfind("error: ", 0), 0u) << first;
        EXPECT_TRUE(Is(ctx.Err(), cancel ? ErrCanceled : ErrDeadlineExceeded));
        // Sent while the abandoned command's reply is still to come on the same connection.
        EXPECT_EQ(co_await c.op(bg_, "b"), c.want);
        // And the connection stays in step afterwards.
        EXPECT_EQ(co_await single(bg_, "b"), "B");
      });
    }
  }
}

TEST_F(ConnectionTest, ContextEndsABlockingReadAndTheClientGoesOn) {
  PrivateRedis server;
  auto client = Make(RedisConfig{.Address = server.Address()});
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await client->XGroupCreate(bg_, "s", "g", "$", true));
  });
  XReadGroupArgs args;
  args.Group = "g";
  args.Consumer = "c";
  args.Streams = {"s"};
  args.Block = 5s;

  struct Case {
    const char* name;
    bool cancel;  // else a deadline
    Error want;
  };
  const Case cases[] = {{"deadline", false, ErrDeadlineExceeded}, {"cancel", true, ErrCanceled}};
  for (const auto& c : cases) {
    Run([&]() -> asio::awaitable<void> {
      auto [ctx, cancel] = bg_.WithCancel();
      if (!c.cancel) ctx = ctx.WithTimeout(200ms);
      if (c.cancel) {
        std::thread([cancel = cancel] {
          std::this_thread::sleep_for(200ms);
          cancel();
        }).detach();
      }
      auto start = std::chrono::steady_clock::now();
      auto r = co_await client->XReadGroup(ctx, args);
      auto waited = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(Is(r.error(), c.want)) << c.name << ": " << r.error().Message();
      EXPECT_LT(waited, 3s) << c.name;
      CO_ASSERT_NO_ERROR(co_await client->Set(bg_, "after", c.name));
      EXPECT_EQ(*(co_await client->Get(bg_, "after")), c.name);
    });
  }
  // The abandoned reads did not consume entries meant for the next reader.
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_OK(co_await client->XAdd(bg_, XAddArgs{.Stream = "s", .Values = {{"data", "x"}}}));
    args.Block = 2s;
    auto r = co_await client->XReadGroup(bg_, args);
    CO_ASSERT_OK(r);
    CO_ASSERT_TRUE(r->size() == 1 && (*r)[0].Messages.size() == 1);
    EXPECT_EQ(*(*r)[0].Messages[0].Field("data"), "x");
  });
}

TEST_F(ConnectionTest, PoolSizeBoundsTheConnections) {
  // The server refuses a fifth connection; one above the pool size is slack for a connection
  // that the client closed and the server has not yet seen go while the next one arrives.
  PrivateRedis server({"--maxclients", "4"});
  RedisConfig cfg;
  cfg.Address = server.Address();
  cfg.PoolSize = 3;
  cfg.ReadTimeout = 10s;  // waits for a connection are bounded by the read timeout plus 1s
  auto client = Make(cfg);
  // Twelve blocking reads and a stream of GETs on two threads: every read needs a connection of
  // its own for 150ms, so they must take turns on the few the pool allows.
  auto read = [&](int i) -> asio::awaitable<Error> {
    XReadGroupArgs args;
    args.Group = "g";
    args.Consumer = "c" + std::to_string(i);
    args.Streams = {"s"};
    args.Block = 150ms;
    if (auto err = co_await client->XGroupCreate(bg_, "s", "g", "$", true);
        err && err.Message().find("BUSYGROUP") == std::string::npos) {
      co_return err;
    }
    for (int round = 0; round < 2; ++round) {
      auto r = co_await client->XReadGroup(bg_, args);
      if (!Is(r.error(), ErrNil)) co_return r.ok() ? NewError("unexpected entries") : r.error();
      if (auto err = co_await client->Ping(bg_)) co_return err;
    }
    co_return Error();
  };
  std::vector<std::future<Error>> reads;
  for (int i = 0; i < 12; ++i) {
    reads.push_back(asio::co_spawn(pool_.Context(i % 2), read(i), asio::use_future));
  }
  for (auto& r : reads) {
    Error err = r.get();
    EXPECT_FALSE(err) << err.Message();
  }
}

TEST_F(ConnectionTest, IdleConnectionsAreClosedAndRedialed) {
  PrivateRedis server;
  RedisConfig cfg;
  cfg.Address = server.Address();
  cfg.IdleTimeout = 200ms;
  auto client = Make(cfg);
  auto admin = Make(RedisConfig{.Address = server.Address(), .IdleTimeout = -1s});
  auto connected = [&]() -> asio::awaitable<long long> {
    auto info = co_await admin->Do(bg_, {"INFO", "clients"});
    if (!info.ok()) co_return -1;
    auto at = info->Str().find("connected_clients:");
    co_return std::atoll(info->Str().c_str() + at + 18);
  };
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await client->Ping(bg_));
    EXPECT_EQ(co_await connected(), 2);  // the client's and the admin's
    co_await runtime::SleepFor(bg_, 600ms);
    EXPECT_EQ(co_await connected(), 1);
    CO_ASSERT_NO_ERROR(co_await client->Ping(bg_));
    EXPECT_EQ(co_await connected(), 2);
  });
}

TEST_F(ConnectionTest, CallersOutsideAnyPoolUseTheirOwnIoContext) {
  PrivateRedis server;
  auto client = Make(RedisConfig{.Address = server.Address()});
  auto body = [&]() -> asio::awaitable<std::string> {
    if (co_await client->Set(bg_, "k", "from a private io_context")) co_return "set failed";
    auto v = co_await client->Get(bg_, "k");
    client->Close();
    co_return v.ok() ? *v : v.error().Message();
  };
  // Returns once the client closed its connections.
  EXPECT_EQ(quorvex::testing::RunHere(body()), "from a private io_context");
  EXPECT_TRUE(Is(client->Close(), ErrClosed));
}

TEST_F(ConnectionTest, ClosedClientRefusesCommands) {
  PrivateRedis server;
  auto client = Make(RedisConfig{.Address = server.Address()});
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await client->Ping(bg_));
    EXPECT_FALSE(client->Close());
    EXPECT_TRUE(Is(co_await client->Ping(bg_), ErrClosed));
    Pipeline p;
    p.Get("k");
    EXPECT_TRUE(Is(co_await client->Exec(bg_, p), ErrClosed));
    EXPECT_TRUE(Is(client->Close(), ErrClosed));
  });
}

// TLS: a CA, a server certificate for 127.0.0.1 and a client certificate, made at test time.
class TLSTest : public ConnectionTest {
 protected:
  static void Sh(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("command failed: " + cmd);
    }
  }

  void SetUp() override {
    ConnectionTest::SetUp();
    dir_ = quorvex::testing::MakeTempDir();
    auto cert = [&](const std::string& name, const std::string& ca, const std::string& ext) {
      Sh("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + dir_ + "/" + name +
         ".key -out " + dir_ + "/" + name + ".csr");
      std::ofstream(dir_ + "/" + name + ".ext") << ext;
      Sh("openssl x509 -req -in " + dir_ + "/" + name + ".csr -CA " + dir_ + "/" + ca +
         ".crt -CAkey " + dir_ + "/" + ca + ".key -CAcreateserial -days 1 -extfile " + dir_ + "/" +
         name + ".ext -out " + dir_ + "/" + name + ".crt");
    };
    for (const std::string ca : {"ca", "otherca"}) {
      Sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + ca + " -keyout " + dir_ +
         "/" + ca + ".key -out " + dir_ + "/" + ca + ".crt");
    }
    cert("server", "ca", "subjectAltName=IP:127.0.0.1\n");
    cert("client", "ca", "extendedKeyUsage=clientAuth\n");
    std::ofstream(dir_ + "/garbage.crt") << "not a certificate\n";
  }

  std::string Path(const std::string& f) const { return dir_ + "/" + f; }

  std::string dir_;
};

TEST_F(TLSTest, ConnectsWithVerificationAndClientCertificate) {
  PrivateRedis server({"--tls-cert-file", Path("server.crt"), "--tls-key-file", Path("server.key"),
                       "--tls-ca-cert-file", Path("ca.crt"), "--tls-auth-clients", "yes"},
                      /*tls=*/true);
  struct Case {
    const char* name;
    TLSConfig tls;
    bool ok;
  };
  const Case cases[] = {
      {"verified with client certificate",
       {.Enabled = true,
        .CertFile = Path("client.crt"),
        .KeyFile = Path("client.key"),
        .CAFile = Path("ca.crt")},
       true},
      {"unknown CA",
       {.Enabled = true,
        .CertFile = Path("client.crt"),
        .KeyFile = Path("client.key"),
        .CAFile = Path("otherca.crt")},
       false},
      {"unknown CA, verification off",
       {.Enabled = true,
        .CertFile = Path("client.crt"),
        .KeyFile = Path("client.key"),
        .CAFile = Path("otherca.crt"),
        .InsecureSkipVerify = true},
       true},
      {"no client certificate", {.Enabled = true, .CAFile = Path("ca.crt")}, false},
  };
  for (const auto& c : cases) {
    RedisConfig cfg;
    cfg.Address = server.Address();
    cfg.TLS = c.tls;
    cfg.DialTimeout = 2s;
    auto client = Make(cfg);
    Run([&]() -> asio::awaitable<void> {
      Error err = co_await client->Set(bg_, "tls", c.name);
      EXPECT_EQ(!err, c.ok) << c.name << ": " << err.Message();
      if (!err) EXPECT_EQ(*(co_await client->Get(bg_, "tls")), c.name);
    });
  }
}

// A peer that accepts TCP but never answers the TLS handshake: the dial timeout ends the attempt.
TEST_F(TLSTest, DialTimeoutCoversTheHandshake) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 8), 0);  // the kernel completes connections that nobody accepts
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  RedisConfig cfg;
  cfg.Address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  cfg.DialTimeout = 300ms;
  cfg.TLS = TLSConfig{.Enabled = true, .CAFile = Path("ca.crt")};
  auto client = Make(cfg);
  Run([&]() -> asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    Error err = co_await client->Ping(bg_);
    auto waited = std::chrono::steady_clock::now() - start;
    auto* net = As<NetworkError>(err);
    CO_ASSERT_TRUE(net != nullptr);
    EXPECT_TRUE(net->Timeout()) << err.Message();
    EXPECT_NE(err.Message().find("i/o timeout"), std::string::npos) << err.Message();
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 2s);
  });
  ::close(fd);
}

// The process's shared client and the readiness check reach Redis with the same TLS settings as
// the message bus: a server that speaks only TLS is reachable, and nothing goes in clear text.
TEST_F(TLSTest, SharedClientAndReadinessCheckUseTheTLSSettings) {
  PrivateRedis server({"--tls-cert-file", Path("server.crt"), "--tls-key-file", Path("server.key"),
                       "--tls-ca-cert-file", Path("ca.crt"), "--tls-auth-clients", "yes"},
                      /*tls=*/true);
  RedisConfig cfg;
  cfg.Address = server.Address();
  cfg.DialTimeout = 2s;
  cfg.TLS = TLSConfig{.Enabled = true,
                      .CertFile = Path("client.crt"),
                      .KeyFile = Path("client.key"),
                      .CAFile = Path("ca.crt")};
  Run([&]() -> asio::awaitable<void> {
    auto attempt = bg_.WithTimeout(5s);
    EXPECT_FALSE(co_await readiness::CheckRedis(attempt, cfg));
    auto client = co_await NewClient(attempt, cfg);
    CO_ASSERT_TRUE(client.ok());
    CO_ASSERT_NO_ERROR(co_await (*client)->Set(bg_, "shared", "over tls"));
    EXPECT_EQ(*(co_await (*client)->Get(bg_, "shared")), "over tls");
    (*client)->Close();

    // Without the settings the same server cannot be talked to.
    RedisConfig plain = cfg;
    plain.TLS.reset();
    auto refused = co_await NewClient(attempt, plain);
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(co_await readiness::CheckRedis(attempt, plain));
  });
}

TEST_F(TLSTest, BadSettingsAreReportedAtConstruction) {
  struct Case {
    TLSConfig tls;
    std::string want;
  };
  const Case cases[] = {
      {{.Enabled = true, .CAFile = Path("missing.crt")}, "failed to read CA file: "},
      {{.Enabled = true, .CAFile = Path("garbage.crt")}, "failed to parse CA certificate"},
      {{.Enabled = true, .CertFile = Path("client.crt"), .KeyFile = Path("missing.key")},
       "failed to load client certificate: "},
  };
  for (const auto& c : cases) {
    RedisConfig cfg;
    cfg.Address = "127.0.0.1:6379";
    cfg.TLS = c.tls;
    auto r = Client::New(cfg);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
  }
}

// The address is read as every other "host:port" setting is: an IPv6 address needs brackets.
TEST(RedisAddress, ReadLikeEveryOtherAddress) {
  for (auto [address, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"127.0.0.1:6390", true},
           {"127.0.0.1", true},
           {"[::1]:6390", true},
           {"[::1]", true},
           {"::1", false},
           {"localhost:", false},
           {"[::1", false},
       }) {
    RedisConfig cfg;
    cfg.Address = address;
    auto r = Client::New(cfg);
    EXPECT_EQ(r.ok(), ok) << address;
    if (!ok && !r.ok()) {
      EXPECT_EQ(r.error().Message(), std::string("redis: bad address ") + address);
    }
  }
}

}  // namespace
}  // namespace quorvex::common::redis::testing
