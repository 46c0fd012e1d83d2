/*
 * Drives the client's stream commands against a Redis server: capped adds, error replies, group
 * details, blocking reads, and the cycle of delivery, claim and acknowledgement. A test hands a
 * coroutine to the fixture's Run, and the coroutine awaits the shared client_ with the background
 * context bg_. Replies are checked for success before they are dereferenced. Groups are created
 * ahead of the reads and adds that depend on them, because a group's start position decides which
 * entries it is given. IDs come from the server, so tests keep those returned by XAdd and compare
 * later replies with them.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>

#include "common/redis/client.hpp"
#include "redis_test_fixture.hpp"

namespace quorvex::common::redis::testing {
namespace {

using namespace std::chrono_literals;

// Builds a group read of a single stream. IDs is left at its default, and the test that re-reads
// history overrides it on the returned value. Durations such as 150ms convert to Nanos on the way
// into the optional; without one the read carries no wait.
XReadGroupArgs ReadArgs(std::string stream, std::string group, std::string consumer,
                        std::optional<Nanos> block = std::nullopt) {
  XReadGroupArgs a;
  a.Group = std::move(group);
  a.Consumer = std::move(consumer);
  a.Streams = {std::move(stream)};
  // No test here has more than three entries to read, so a count of 10 lets a single read return
  // them together.
  a.Count = 10;
  a.Block = block;
  return a;
}

// Adds 25 entries under a cap of 10 and expects exactly the newest ten, 16 to 25, to remain.
TEST_F(RedisTest, XAddHonoursAnExactLengthCap) {
  Run([&]() -> asio::awaitable<void> {
    std::vector<std::string> ids;
    for (int i = 1; i <= 25; ++i) {
      // The cap travels with the add itself, so trimming happens as part of the same command and
      // needs no separate call.
      auto id = co_await client_->XAdd(
          bg_, XAddArgs{.Stream = "events",
                        .MaxLen = 10,
                        .Values = {{"data", std::to_string(i)}, {"kind", "test"}}});
      CO_ASSERT_OK(id);
      ids.push_back(*id);
    }
    auto len = co_await client_->XLen(bg_, "events");
    CO_ASSERT_OK(len);
    EXPECT_EQ(*len, 10);
    auto info = co_await client_->XInfoStream(bg_, "events");
    CO_ASSERT_OK(info);
    EXPECT_EQ(info->Length, 10);
    EXPECT_EQ(info->LastGeneratedID, ids.back());
    // Both entries are optional, so they must be present before the checks below dereference them.
    CO_ASSERT_TRUE(info->FirstEntry && info->LastEntry);
    // 25 added minus 10 kept means 15 were dropped. The oldest survivor is therefore ids[15],
    // counted from zero, and its data is "16" because the loop counts from 1.
    EXPECT_EQ(info->FirstEntry->ID, ids[15]);
    EXPECT_EQ(*info->FirstEntry->Field("data"), "16");
    EXPECT_EQ(info->LastEntry->Values, (FieldValues{{"data", "25"}, {"kind", "test"}}));

    // Without a cap nothing is trimmed; a batch goes out as one pipeline.
    Pipeline batch;
    // Positions of the queued commands in the batch, used to look up their replies once Exec has
    // filled them in.
    std::vector<std::size_t> at;
    for (int i = 0; i < 5; ++i) {
      at.push_back(batch.XAdd(XAddArgs{.Stream = "events", .Values = {{"data", "b"}}}));
    }
    CO_ASSERT_NO_ERROR(co_await client_->Exec(bg_, batch));
    for (auto i : at)
      EXPECT_TRUE(batch.Str(i).ok() && batch.Str(i)->find('-') != std::string::npos);
    // The 10 entries left by the capped adds plus the 5 from the batch.
    EXPECT_EQ(*(co_await client_->XLen(bg_, "events")), 15);
  });
}

TEST_F(RedisTest, StreamErrorsCarryTheServersText) {
  Run([&]() -> asio::awaitable<void> {
    auto info = co_await client_->XInfoStream(bg_, "missing");
    CO_ASSERT_TRUE(!info.ok());
    EXPECT_NE(info.error().Message().find("ERR no such key"), std::string::npos)
        << info.error().Message();
    EXPECT_NE(As<ServerError>(info.error()), nullptr);
    auto groups = co_await client_->XInfoGroups(bg_, "missing");
    CO_ASSERT_TRUE(!groups.ok());
    EXPECT_NE(groups.error().Message().find("ERR no such key"), std::string::npos);

    // Without the trailing true argument a group cannot be created on a missing key; the next call
    // passes it and the stream is created along with the group.
    Error no_stream = co_await client_->XGroupCreate(bg_, "missing", "proxy", "0");
    EXPECT_TRUE(static_cast<bool>(no_stream));
    CO_ASSERT_NO_ERROR(co_await client_->XGroupCreate(bg_, "topic", "proxy", "0", true));
    Error again = co_await client_->XGroupCreate(bg_, "topic", "proxy", "0", true);
    EXPECT_NE(again.Message().find("BUSYGROUP"), std::string::npos) << again.Message();
    auto* server = As<ServerError>(again);
    CO_ASSERT_TRUE(server != nullptr);
    // The prefix is the leading word of the server's message, which lets callers tell error kinds
    // apart without searching the text.
    EXPECT_EQ(server->Prefix(), "BUSYGROUP");

    // The stream exists by now, so the group is what is missing. The error must come back alike
    // for a plain read and for one that may wait.
    for (auto block : {std::optional<Nanos>(), std::optional<Nanos>(100ms)}) {
      auto read = co_await client_->XReadGroup(bg_, ReadArgs("topic", "nogroup", "c", block));
      CO_ASSERT_TRUE(!read.ok());
      EXPECT_NE(read.error().Message().find("NOGROUP"), std::string::npos)
          << read.error().Message();
    }
  });
}

TEST_F(RedisTest, XInfoGroupsDescribesEachGroup) {
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await client_->XGroupCreate(bg_, "topic", "proxy", "0", true));
    // No create flag is needed here, since the line above has already made the stream.
    CO_ASSERT_NO_ERROR(co_await client_->XGroupCreate(bg_, "topic", "audit", "$"));
    std::string last;
    for (int i = 0; i < 3; ++i) {
      auto id = co_await client_->XAdd(bg_, XAddArgs{.Stream = "topic", .Values = {{"data", "x"}}});
      CO_ASSERT_OK(id);
      last = *id;
    }
    // Reading without acknowledging registers consumer p1 in the group and leaves the three
    // entries pending, which the counts below rely on.
    CO_ASSERT_OK(co_await client_->XReadGroup(bg_, ReadArgs("topic", "proxy", "p1")));
    auto groups = co_await client_->XInfoGroups(bg_, "topic");
    CO_ASSERT_OK(groups);
    CO_ASSERT_TRUE(groups->size() == 2);
    const XInfoGroup* proxy = nullptr;
    const XInfoGroup* audit = nullptr;
    // The order of the reply is not assumed. Any name other than "proxy" lands in audit, so the
    // next line also checks that name.
    for (const auto& g : *groups) (g.Name == "proxy" ? proxy : audit) = &g;
    CO_ASSERT_TRUE(proxy && audit && audit->Name == "audit");
    EXPECT_EQ(proxy->Consumers, 1);
    EXPECT_EQ(proxy->Pending, 3);
    EXPECT_EQ(proxy->LastDeliveredID, last);
    // Nobody has read through this group, so the three new entries are neither delivered nor
    // pending for it.
    EXPECT_EQ(audit->Consumers, 0);
    EXPECT_EQ(audit->Pending, 0);
  });
}

TEST_F(RedisTest, BlockingReadTimesOutWithNil) {
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await client_->XGroupCreate(bg_, "quiet", "g", "$", true));
    auto start = std::chrono::steady_clock::now();
    auto r = co_await client_->XReadGroup(bg_, ReadArgs("quiet", "g", "c", 150ms));
    EXPECT_TRUE(Is(r.error(), ErrNil)) << r.error().Message();
    // The bound sits 10 ms under the requested wait, so a small difference between the server's
    // timing and this clock does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
  });
}

// A read that waits on the server must not hold up commands of other coroutines.
TEST_F(RedisTest, BlockingReadRunsBesideOtherCommands) {
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await client_->XGroupCreate(bg_, "wake", "g", "$", true));
    CO_ASSERT_NO_ERROR(co_await client_->Set(bg_, "k", "v"));
  });
  // Written by the reader coroutine on a pool thread and read here only after read.get(), which
  // orders the write before the reads.
  std::optional<Result<std::vector<XStream>>> got_result;
  // The closure needs a name: the coroutine reaches its captures through the closure object after
  // resuming, so a temporary lambda would be gone too early.
  auto reader = [&]() -> asio::awaitable<void> {
    got_result.emplace(co_await client_->XReadGroup(bg_, ReadArgs("wake", "g", "c", 10s)));
  };
  // Same thread as the commands below, so they would share a connection if the read did.
  auto read = asio::co_spawn(pool_.Context(0), reader(), asio::use_future);
  Run([&]() -> asio::awaitable<void> {
    // Gives the read time to reach the server and start waiting before the other commands are
    // sent.
    co_await runtime::SleepFor(bg_, 50ms);
    for (int i = 0; i < 50; ++i) {
      auto v = co_await client_->Get(bg_, "k");
      CO_ASSERT_OK(v);
    }
    // A zero wait merely asks for the state. The 50 replies above have arrived while the 10-second
    // read is still open; the add that follows is what ends it.
    EXPECT_EQ(read.wait_for(0s), std::future_status::timeout) << "the read should still wait";
    CO_ASSERT_OK(
        co_await client_->XAdd(bg_, XAddArgs{.Stream = "wake", .Values = {{"data", "go"}}}));
  });
  read.get();
  auto& got = *got_result;
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Stream, "wake");
  ASSERT_EQ((*got)[0].Messages.size(), 1u);
  EXPECT_EQ(*(*got)[0].Messages[0].Field("data"), "go");
}

// Follows three entries through their life: delivered to c1, claimed by c2, two acknowledged, and
// the last one read again from c2's history.
TEST_F(RedisTest, PendingClaimAndAcknowledge) {
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await client_->XGroupCreate(bg_, "jobs", "proxy", "0", true));
    std::vector<std::string> ids;
    for (const char* v : {"a", "b", "c"}) {
      auto id = co_await client_->XAdd(bg_, XAddArgs{.Stream = "jobs", .Values = {{"data", v}}});
      CO_ASSERT_OK(id);
      ids.push_back(*id);
    }
    auto first = co_await client_->XReadGroup(bg_, ReadArgs("jobs", "proxy", "c1"));
    CO_ASSERT_OK(first);
    CO_ASSERT_TRUE(first->size() == 1 && (*first)[0].Messages.size() == 3);

    // With no consumer named the query covers the whole group. It is reused unchanged after the
    // claim and after the acknowledgement.
    XPendingExtArgs pending{.Stream = "jobs", .Group = "proxy"};
    auto listed = co_await client_->XPendingExt(bg_, pending);
    CO_ASSERT_OK(listed);
    CO_ASSERT_TRUE(listed->size() == 3);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ((*listed)[i].ID, ids[i]);
      EXPECT_EQ((*listed)[i].Consumer, "c1");
      EXPECT_EQ((*listed)[i].RetryCount, 1);
      EXPECT_GE((*listed)[i].Idle, Nanos(0));
    }

    // Lets the entries grow idle for at least 30 ms, which is past the 20 ms minimum of the second
    // claim and far below the 10 seconds of the first.
    co_await runtime::SleepFor(bg_, 30ms);
    // Too young for a 10-second minimum idle time: nothing is claimed.
    auto none = co_await client_->XClaim(
        bg_, XClaimArgs{"jobs", "proxy", "c2", std::chrono::seconds(10), ids});
    CO_ASSERT_OK(none);
    EXPECT_TRUE(none->empty());
    auto claimed = co_await client_->XClaim(bg_, XClaimArgs{"jobs", "proxy", "c2", 20ms, ids});
    CO_ASSERT_OK(claimed);
    CO_ASSERT_TRUE(claimed->size() == 3);
    EXPECT_EQ((*claimed)[1].ID, ids[1]);
    EXPECT_EQ(*(*claimed)[1].Field("data"), "b");

    auto moved = co_await client_->XPendingExt(bg_, pending);
    CO_ASSERT_OK(moved);
    CO_ASSERT_TRUE(moved->size() == 3);
    EXPECT_EQ((*moved)[0].Consumer, "c2");
    // Delivery to c1 counted once and the successful claim once more, giving 2. The refused claim
    // added nothing.
    EXPECT_EQ((*moved)[0].RetryCount, 2);
    XPendingExtArgs of_c1 = pending;
    of_c1.Consumer = "c1";
    auto c1 = co_await client_->XPendingExt(bg_, of_c1);
    CO_ASSERT_OK(c1);
    EXPECT_TRUE(c1->empty());

    // Leaves out the middle entry on purpose, so what remains pending can be told apart from both
    // the first and the last.
    auto acked = co_await client_->XAck(bg_, "jobs", "proxy", {ids[0], ids[2]});
    CO_ASSERT_OK(acked);
    EXPECT_EQ(*acked, 2);
    auto left = co_await client_->XPendingExt(bg_, pending);
    CO_ASSERT_OK(left);
    CO_ASSERT_TRUE(left->size() == 1);
    EXPECT_EQ((*left)[0].ID, ids[1]);

    // Re-reading its own pending entries (ID "0") gives the consumer its unacknowledged entry.
    auto again = ReadArgs("jobs", "proxy", "c2");
    again.IDs = {"0"};
    auto history = co_await client_->XReadGroup(bg_, again);
    CO_ASSERT_OK(history);
    CO_ASSERT_TRUE(history->size() == 1 && (*history)[0].Messages.size() == 1);
    EXPECT_EQ((*history)[0].Messages[0].ID, ids[1]);

    auto missing_group =
        co_await client_->XPendingExt(bg_, XPendingExtArgs{.Stream = "jobs", .Group = "nogroup"});
    CO_ASSERT_TRUE(!missing_group.ok());
    EXPECT_NE(missing_group.error().Message().find("NOGROUP"), std::string::npos);
  });
}

}  // namespace
}  // namespace quorvex::common::redis::testing
