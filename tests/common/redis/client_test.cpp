/*
 * Exercises the Redis client against a live server, from single commands through key walks,
 * scripts and pipelines to watched transactions and database selection. Most tests hand a
 * coroutine lambda to Run and await client_ with the context bg_ inside it; the two contention
 * tests spawn workers on the pool's own contexts and join them through futures. Pipelines are
 * filled first, sent by one Exec, and then read through the handles that the queuing calls
 * returned. Replies are checked both as typed results and as raw reply trees, and a missing key is
 * expected as ErrNil, apart from a server error.
 */
#include "common/redis/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <set>

#include "redis_test_fixture.hpp"

namespace quorvex::common::redis::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(RedisTest, StringCommands) {
  Run([&]() -> asio::awaitable<void> {
    auto miss = co_await client_->Get(bg_, "absent");
    // gtest's own ASSERT macros expand to a plain return, which a coroutine may not contain, so
    // fatal checks in these lambdas use the CO_ASSERT forms.
    CO_ASSERT_TRUE(!miss.ok());
    EXPECT_TRUE(Is(miss.error(), ErrNil));
    EXPECT_EQ(miss.error().Message(), "redis: nil");

    // CR LF is also the line ending of the Redis protocol, so the value survives only if replies
    // are read by their announced length and not by searching for a line end.
    CO_ASSERT_NO_ERROR(co_await client_->Set(bg_, "k", "binary\r\nvalue\0x"));
    auto hit = co_await client_->Get(bg_, "k");
    CO_ASSERT_OK(hit);
    EXPECT_EQ(*hit, "binary\r\nvalue");

    CO_ASSERT_NO_ERROR(co_await client_->Set(bg_, "n", "41"));
    auto n = co_await client_->Incr(bg_, "n");
    CO_ASSERT_OK(n);
    EXPECT_EQ(*n, 42);
    // "k" holds text, so the server refuses the increment. The error has to keep the server's
    // wording unchanged and also be reachable as a ServerError whose prefix is the first word of
    // that text.
    auto not_int = co_await client_->Incr(bg_, "k");
    CO_ASSERT_TRUE(!not_int.ok());
    EXPECT_EQ(not_int.error().Message(), "ERR value is not an integer or out of range");
    auto* server = As<ServerError>(not_int.error());
    CO_ASSERT_TRUE(server != nullptr);
    EXPECT_EQ(server->Prefix(), "ERR");

    // EXISTS counts the keys that are present: "k" and "n" give 2, and "absent" adds nothing. DEL
    // below counts in the same way.
    auto exists = co_await client_->Exists(bg_, {"k", "n", "absent"});
    CO_ASSERT_OK(exists);
    EXPECT_EQ(*exists, 2);
    auto removed = co_await client_->Del(bg_, {"k", "n", "absent"});
    CO_ASSERT_OK(removed);
    EXPECT_EQ(*removed, 2);
    EXPECT_TRUE(Is((co_await client_->Get(bg_, "k")).error(), ErrNil));
    // Redis rejects a DEL without keys as a wrong number of arguments, so an empty list has to
    // yield 0 and not that error.
    auto none = co_await client_->Del(bg_, {});
    CO_ASSERT_OK(none);
    EXPECT_EQ(*none, 0);

    // The order matters: the first call creates the key and reports true, the second finds it and
    // reports false, and the final read shows that "b" did not replace "a".
    auto first = co_await client_->SetNX(bg_, "once", "a");
    auto second = co_await client_->SetNX(bg_, "once", "b");
    CO_ASSERT_OK(first);
    CO_ASSERT_OK(second);
    EXPECT_TRUE(*first);
    EXPECT_FALSE(*second);
    EXPECT_EQ(*(co_await client_->Get(bg_, "once")), "a");
  });
}

TEST_F(RedisTest, SetExpiryIsVisibleInTTL) {
  struct Case {
    Nanos expiry;
    long long min_ms;  // PTTL range; -1 means no expiry
    long long max_ms;
  };
  const Case cases[] = {
      {0s, -1, -1},                           // zero: no expiry
      {-5s, -1, -1},                          // negative: no expiry
      {2s, 1000, 2000},                       // whole seconds
      {1500ms, 500, 1500},                    // sub-second precision
      {std::chrono::microseconds(10), 0, 1},  // rounded up to the smallest unit
  };
  Run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      // The expiry is part of the key, so each case gets a key of its own and cannot inherit the
      // expiry of an earlier one.
      std::string key = "ttl:" + FormatDuration(c.expiry);
      CO_ASSERT_NO_ERROR(co_await client_->Set(bg_, key, "v", c.expiry));
      // PTTL is sent raw because it answers in milliseconds, which the 1500ms case needs. It gives
      // -1 for a key without expiry and -2 for a key that is gone.
      auto pttl = co_await client_->Do(bg_, {"PTTL", key});
      CO_ASSERT_OK(pttl);
      if (c.min_ms == -1) {
        EXPECT_EQ(pttl->Int(), -1) << key;
        auto ttl = co_await client_->TTL(bg_, key);
        CO_ASSERT_OK(ttl);
        // The marker for "no expiry" is a bare count of -1 in Nanos, not minus one second.
        EXPECT_EQ(*ttl, Nanos(-1));
      } else if (pttl->Int() != -2) {  // the 10µs key may already be gone
        // The lower bounds leave a second for a slow run: a key set with 1500ms may report
        // anything from 500 to 1500. The 10µs key must have been sent as 1ms, since Redis refuses
        // an expiry of 0.
        EXPECT_GE(pttl->Int(), c.min_ms) << key;
        EXPECT_LE(pttl->Int(), c.max_ms) << key;
      }
    }
    // A key that does not exist is an ErrNil error, which keeps it apart from the -1 of a key that
    // exists without expiry.
    auto missing = co_await client_->TTL(bg_, "never-set");
    EXPECT_TRUE(Is(missing.error(), ErrNil));

    CO_ASSERT_NO_ERROR(co_await client_->Set(bg_, "later", "v"));
    auto set = co_await client_->Expire(bg_, "later", 30s);
    CO_ASSERT_OK(set);
    EXPECT_TRUE(*set);
    auto ttl = co_await client_->TTL(bg_, "later");
    CO_ASSERT_OK(ttl);
    EXPECT_GT(*ttl, 29s);
    EXPECT_LE(*ttl, 30s);
  });
}

TEST_F(RedisTest, KeysAndScanWalkFindTheSameKeys) {
  Run([&]() -> asio::awaitable<void> {
    std::set<std::string> expected;
    Pipeline p;
    for (int i = 0; i < 300; ++i) {
      std::string key = "proxy:user_tools:" + std::to_string(i);
      expected.insert(key);
      p.Set(key, "[]");
    }
    // These 40 keys share only the "proxy:" part, so a pattern applied too loosely would bring
    // them into the results.
    for (int i = 0; i < 40; ++i) p.Set("proxy:tools:" + std::to_string(i), "[]");
    CO_ASSERT_NO_ERROR(co_await client_->Exec(bg_, p));

    auto keys = co_await client_->Keys(bg_, "proxy:user_tools:*");
    CO_ASSERT_OK(keys);
    // A count of 7 against 340 keys forces the walk through many cursor steps. SCAN itself may
    // report a key more than once, so ScanAll has to return each one a single time.
    auto walked = co_await client_->ScanAll(bg_, "proxy:user_tools:*", 7);
    CO_ASSERT_OK(walked);
    EXPECT_EQ(std::set<std::string>(keys->begin(), keys->end()), expected);
    // Sizes are compared before the results go into a set, because the set would hide duplicates.
    EXPECT_EQ(walked->size(), expected.size()) << "a key was reported twice";
    EXPECT_EQ(std::set<std::string>(walked->begin(), walked->end()), expected);

    // One step with a count of 10 cannot cover 340 keys, so the cursor must be non-zero, meaning
    // that the walk is unfinished.
    auto page = co_await client_->Scan(bg_, 0, "proxy:user_tools:*", 10);
    CO_ASSERT_OK(page);
    EXPECT_NE(page->Cursor, 0u);
    auto nothing = co_await client_->Keys(bg_, "nomatch:*");
    CO_ASSERT_OK(nothing);
    EXPECT_TRUE(nothing->empty());
  });
}

TEST_F(RedisTest, DoReturnsTheReplyTree) {
  Run([&]() -> asio::awaitable<void> {
    // The script returns one of each kind that Redis converts from Lua: number to integer, string
    // to bulk, table to array, status table to status, and false to nil.
    auto tree = co_await client_->Eval(
        bg_, "return {1, 'two', {KEYS[1], ARGV[1]}, redis.status_reply('FINE'), false}", {"key"},
        {"arg"});
    CO_ASSERT_OK(tree);
    Reply expected = Reply::Array({Reply::Integer(1), Reply::Bulk("two"),
                                   Reply::Array({Reply::Bulk("key"), Reply::Bulk("arg")}),
                                   Reply::Status("FINE"), Reply::Nil()});
    EXPECT_EQ(*tree, expected) << tree->Debug();

    // Do hands a nil reply back as a successful value, whereas Get turns the same reply into
    // ErrNil.
    auto nil = co_await client_->Do(bg_, {"GET", "absent"});
    CO_ASSERT_OK(nil);
    EXPECT_TRUE(nil->IsNil());

    auto script_err =
        co_await client_->Eval(bg_, "return redis.error_reply('MYERR broken')", {}, {});
    CO_ASSERT_TRUE(!script_err.ok());
    EXPECT_EQ(script_err.error().Message(), "MYERR broken");

    auto unknown = co_await client_->Do(bg_, {"NOSUCHCOMMAND", "x"});
    CO_ASSERT_TRUE(!unknown.ok());
    EXPECT_NE(unknown.error().Message().find("ERR unknown command"), std::string::npos);
    // The connection is still in step after errors.
    CO_ASSERT_NO_ERROR(co_await client_->Ping(bg_));
  });
}

TEST_F(RedisTest, ScriptLoadsItselfWhenTheServerLacksIt) {
  Run([&]() -> asio::awaitable<void> {
    Script incr_by("return redis.call('INCRBY', KEYS[1], ARGV[1])");
    // Emptying the server's script cache makes the first Run meet a server that does not know the
    // hash. The counter must then read 5; 10 would mean that the script had been applied twice.
    CO_ASSERT_OK(co_await client_->Do(bg_, {"SCRIPT", "FLUSH"}));
    auto first = co_await incr_by.Run(*client_, bg_, {"counter"}, {"5"});
    CO_ASSERT_OK(first);
    EXPECT_EQ(first->Int(), 5);
    // The server answers with the hash it computed itself, so the text here must equal the one
    // given to incr_by byte for byte.
    auto loaded =
        co_await client_->ScriptLoad(bg_, "return redis.call('INCRBY', KEYS[1], ARGV[1])");
    CO_ASSERT_OK(loaded);
    EXPECT_EQ(*loaded, incr_by.Hash());
    auto by_sha = co_await client_->EvalSha(bg_, incr_by.Hash(), {"counter"}, {"2"});
    CO_ASSERT_OK(by_sha);
    EXPECT_EQ(by_sha->Int(), 7);
  });
}

TEST_F(RedisTest, PlainPipeline) {
  Run([&]() -> asio::awaitable<void> {
    Pipeline p;
    auto set = p.Set("a", "1");
    auto get = p.Get("a");
    auto bad = p.Do({"INCR", "text"});
    auto incr = p.Incr("a");
    auto missing = p.Get("absent");
    // Queued commands are not sent before Exec, so "text" can still be given its non-numeric value
    // after the INCR on it was queued.
    CO_ASSERT_NO_ERROR(co_await client_->Set(bg_, "text", "abc"));
    Error err = co_await client_->Exec(bg_, p);
    // The first failing command is the pipeline's error; the others still ran.
    CO_ASSERT_TRUE(static_cast<bool>(err));
    EXPECT_EQ(err.Message(), "ERR value is not an integer or out of range");
    EXPECT_FALSE(p.Err(set));
    EXPECT_EQ(*p.Str(get), "1");
    EXPECT_TRUE(static_cast<bool>(p.Err(bad)));
    // "a" was set to 1 by the same pipeline, and 2 shows that the command behind the failed one
    // still ran.
    EXPECT_EQ(*p.Int(incr), 2);
    EXPECT_TRUE(Is(p.Str(missing).error(), ErrNil));

    Pipeline empty;
    EXPECT_FALSE(co_await client_->Exec(bg_, empty));
  });
}

TEST_F(RedisTest, TransactionalPipeline) {
  Run([&]() -> asio::awaitable<void> {
    Pipeline tx = Pipeline::Tx();
    tx.Set("proxy:servers:a", "{}");
    tx.Set("proxy:servers:b", "{}", 10s);
    auto incr = tx.Incr("count");
    auto get = tx.Get("proxy:servers:a");
    CO_ASSERT_NO_ERROR(co_await client_->Exec(bg_, tx));
    EXPECT_EQ(*tx.Int(incr), 1);
    EXPECT_EQ(*tx.Str(get), "{}");
    auto ttl = co_await client_->TTL(bg_, "proxy:servers:b");
    CO_ASSERT_OK(ttl);
    EXPECT_GT(*ttl, 9s);

    // A command refused while queuing aborts the whole transaction: nothing is applied.
    Pipeline aborted = Pipeline::Tx();
    aborted.Set("written", "no");
    // SET without a value has the wrong number of arguments, which Redis detects while queuing.
    // Exec then reports EXECABORT, while the command's own handle keeps the specific reason.
    auto wrong = aborted.Do({"SET", "only-key"});
    Error err = co_await client_->Exec(bg_, aborted);
    CO_ASSERT_TRUE(static_cast<bool>(err));
    EXPECT_NE(err.Message().find("EXECABORT"), std::string::npos) << err.Message();
    EXPECT_NE(aborted.Err(wrong).Message().find("wrong number of arguments"), std::string::npos);
    EXPECT_TRUE(Is((co_await client_->Get(bg_, "written")).error(), ErrNil));

    // A runtime error inside EXEC fails only its command.
    Pipeline partial = Pipeline::Tx();
    partial.Set("s", "text");
    // INCR on text is well formed and so gets queued; it fails only during EXEC, and Redis does
    // not roll back the commands around it.
    auto bad = partial.Incr("s");
    auto after = partial.Set("after", "yes");
    err = co_await client_->Exec(bg_, partial);
    CO_ASSERT_TRUE(static_cast<bool>(err));
    EXPECT_TRUE(static_cast<bool>(partial.Err(bad)));
    EXPECT_FALSE(partial.Err(after));
    EXPECT_EQ(*(co_await client_->Get(bg_, "after")), "yes");
  });
}

// Many coroutines on both threads share the pipelined connections; every reply must belong to
// the command that asked for it.
TEST_F(RedisTest, ConcurrentCoroutinesGetTheirOwnReplies) {
  constexpr int kPerThread = 48;
  constexpr int kRounds = 40;
  std::atomic<int> mismatches{0};
  std::atomic<int> errors{0};
  // The coroutines refer to this lambda and its captures, so both must outlive them; waiting on
  // every future below ensures that. The id is taken by value because the caller's string dies
  // with its loop iteration.
  auto worker = [&](std::string id) -> asio::awaitable<void> {
    for (int r = 0; r < kRounds; ++r) {
      std::string key = "c:" + id;
      // Worker and round are both in the value, so a reply meant for another worker and a stale
      // one from an earlier round each count as a mismatch.
      std::string value = id + "#" + std::to_string(r);
      if (co_await client_->Set(bg_, key, value)) ++errors;
      auto g = co_await client_->Get(bg_, key);
      if (!g.ok() || *g != value) ++mismatches;
      Pipeline p;
      auto get = p.Get(key);
      auto incr = p.Incr("n:" + id);
      if (co_await client_->Exec(bg_, p)) ++errors;
      if (!p.Str(get).ok() || *p.Str(get) != value) ++mismatches;
      // Each worker increments a counter of its own once per round, so round 0 must give 1 and
      // round 39 must give 40.
      if (!p.Int(incr).ok() || *p.Int(incr) != r + 1) ++mismatches;
    }
  };
  std::vector<std::future<void>> done;
  for (std::size_t t = 0; t < pool_.Size(); ++t) {
    for (int w = 0; w < kPerThread; ++w) {
      std::string id = std::to_string(t) + ":" + std::to_string(w);
      done.push_back(asio::co_spawn(pool_.Context(t), worker(id), asio::use_future));
    }
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(RedisTest, WatchedTransactionFailsOnConflictAndRetrySucceeds) {
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await client_->Set(bg_, "balance", "10"));
    Error err = co_await client_->Watch(bg_, {"balance"}, [&](Tx& tx) -> asio::awaitable<Error> {
      auto v = co_await tx.Get(bg_, "balance");
      if (!v.ok()) co_return v.error();
      // Another writer changes the key between the read and EXEC.
      if (auto e = co_await client_->Set(bg_, "balance", "99")) co_return e;
      Pipeline p = Pipeline::Tx();
      // This would write 11, but the write of 99 after the watched read makes EXEC fail, so 99 is
      // what remains.
      p.Set("balance", std::to_string(std::stoi(*v) + 1));
      co_return co_await tx.Exec(bg_, p);
    });
    EXPECT_TRUE(Is(err, ErrTxFailed)) << err.Message();
    EXPECT_EQ(err.Message(), "redis: transaction failed");
    EXPECT_EQ(*(co_await client_->Get(bg_, "balance")), "99");
  });

  // Contending increments from both threads: each retries on ErrTxFailed; no update is lost.
  constexpr int kWorkers = 8;
  constexpr int kIncrements = 15;
  std::atomic<int> failures{0};
  std::atomic<int> conflicts{0};
  auto increment = [&](Tx& tx) -> asio::awaitable<Error> {
    auto v = co_await tx.Get(bg_, "counter");
    // A missing counter is the normal start and counts as 0; any other error ends the attempt.
    if (!v.ok() && !Is(v.error(), ErrNil)) co_return v.error();
    int current = v.ok() ? std::stoi(*v) : 0;
    Pipeline p = Pipeline::Tx();
    p.Set("counter", std::to_string(current + 1));
    co_return co_await tx.Exec(bg_, p);
  };
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kIncrements; ++i) {
      for (;;) {
        // Each attempt runs the callback again and so reads the counter afresh; retrying with the
        // old value would overwrite another worker's increment.
        Error err = co_await client_->Watch(bg_, {"counter"}, increment);
        if (!err) break;
        if (!Is(err, ErrTxFailed)) {
          ++failures;
          break;
        }
        ++conflicts;
      }
    }
  };
  std::vector<std::future<void>> done;
  for (int w = 0; w < kWorkers; ++w) {
    done.push_back(asio::co_spawn(pool_.Context(w % pool_.Size()), worker(), asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(failures.load(), 0);
  Run([&]() -> asio::awaitable<void> {
    auto v = co_await client_->Get(bg_, "counter");
    CO_ASSERT_OK(v);
    // Eight workers with 15 increments each must end at exactly 120; a lower value means that an
    // update was lost.
    EXPECT_EQ(*v, std::to_string(kWorkers * kIncrements)) << conflicts.load() << " conflicts";
  });
}

TEST_F(RedisTest, WatchWithoutExecLeavesTheConnectionClean) {
  Run([&]() -> asio::awaitable<void> {
    // A transaction that gives up after WATCH must not leave the WATCH on a pooled connection:
    // the next transaction on it would fail for a key it never watched.
    CO_ASSERT_NO_ERROR(co_await client_->Ping(bg_));  // the pipelined connection exists already
    CO_ASSERT_NO_ERROR(co_await client_->Watch(
        bg_, {"w1"}, [&](Tx&) -> asio::awaitable<Error> { co_return Error(); }));
    auto writer = OtherClient(target_.database);
    // This write has to fall between the two transactions: a WATCH left over from the first would
    // then make the EXEC of the second fail.
    CO_ASSERT_NO_ERROR(co_await writer->Set(bg_, "w1", "changed"));
    writer->Close();
    Error err = co_await client_->Watch(bg_, {"w2"}, [&](Tx& tx) -> asio::awaitable<Error> {
      Pipeline p = Pipeline::Tx();
      p.Set("w2", "ok");
      co_return co_await tx.Exec(bg_, p);
    });
    EXPECT_FALSE(err) << err.Message();
  });
}

TEST_F(RedisTest, SelectIsHonoured) {
  // Only read from the neighbouring database: it may belong to another test process.
  auto neighbour = OtherClient(target_.database == 511 ? 510 : target_.database + 1);
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await client_->Set(bg_, "select:probe", "mine"));
    EXPECT_TRUE(Is((co_await neighbour->Get(bg_, "select:probe")).error(), ErrNil));
    auto info = co_await client_->Do(bg_, {"CLIENT", "INFO"});
    CO_ASSERT_OK(info);
    // The spaces on both sides make the number match whole, so that database 1 is not found in "
    // db=15 ".
    EXPECT_NE(info->Str().find(" db=" + std::to_string(target_.database) + " "), std::string::npos)
        << info->Str();
  });
  neighbour->Close();
}

}  // namespace
}  // namespace quorvex::common::redis::testing
