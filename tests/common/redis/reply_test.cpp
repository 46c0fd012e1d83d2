/*
 * Checks the Redis wire format in both directions without a server. Replies are fed as raw bytes
 * to a ReplyReader and compared with values built by hand, and commands are encoded and compared
 * with the bytes or with a plainly spelled command. Between the two, hand-built pending entries go
 * through the stream reply parser to check how idle times are converted.
 */
#include "common/redis/reply.hpp"

#include <gtest/gtest.h>

#include "common/redis/command.hpp"
#include "common/redis/command_builders.hpp"
#include "common/redis/errors.hpp"
#include "common/redis/stream_types.hpp"

namespace quorvex::common::redis {
namespace {

using namespace std::chrono_literals;

struct ParseCase {
  const char* name;
  std::string wire;
  Reply want;
};

// The bulk case holds a NUL, so its strings are given explicit lengths, without which they would
// end at the NUL: 4 bytes of "$6\r\n", 6 of content and 2 of CRLF make 12. Both nil forms, "$-1"
// and "*-1", are expected as the same Nil value. The last case has the shape of a stream read in
// which the second entry has nil instead of fields.
std::vector<ParseCase> ParseCases() {
  return {
      {"status", "+OK\r\n", Reply::Status("OK")},
      {"error", "-ERR no such key\r\n", Reply::ErrorReply("ERR no such key")},
      {"integer", ":-42\r\n", Reply::Integer(-42)},
      {"bulk with CRLF inside", std::string("$6\r\na\r\nb\0c\r\n", 12),
       Reply::Bulk(std::string("a\r\nb\0c", 6))},
      {"empty bulk", "$0\r\n\r\n", Reply::Bulk("")},
      {"nil bulk", "$-1\r\n", Reply::Nil()},
      {"nil array", "*-1\r\n", Reply::Nil()},
      {"empty array", "*0\r\n", Reply::Array({})},
      {"stream read",
       "*1\r\n*2\r\n$1\r\ns\r\n*2\r\n*2\r\n$3\r\n1-0\r\n*2\r\n$4\r\ndata\r\n$1\r\nx\r\n"
       "*2\r\n$3\r\n2-0\r\n*-1\r\n",
       Reply::Array({Reply::Array(
           {Reply::Bulk("s"),
            Reply::Array({Reply::Array({Reply::Bulk("1-0"),
                                        Reply::Array({Reply::Bulk("data"), Reply::Bulk("x")})}),
                          Reply::Array({Reply::Bulk("2-0"), Reply::Nil()})})})})},
  };
}

TEST(ReplyReader, ParsesWholeAndSplitInput) {
  for (const auto& c : ParseCases()) {
    // All at once, then one byte at a time: the reader must wait for the rest of a reply.
    for (std::size_t step : {c.wire.size(), std::size_t{1}}) {
      ReplyReader reader;
      Reply got;
      bool done = false;
      for (std::size_t at = 0; at < c.wire.size(); at += step) {
        reader.Feed(c.wire.data() + at, std::min(step, c.wire.size() - at));
        auto r = reader.Next(got);
        ASSERT_TRUE(r.ok()) << c.name;
        // Next must report a reply exactly when the last byte is in. For "+OK\r\n" fed bytewise,
        // it says false at offsets 0 to 3 and true at 4, where 4 + 1 reaches the size of 5.
        EXPECT_EQ(*r, at + step >= c.wire.size()) << c.name << " complete too early at " << at;
        done = *r;
      }
      EXPECT_TRUE(done) << c.name;
      EXPECT_EQ(got, c.want) << c.name << ": " << got.Debug();
    }
  }
}

TEST(ReplyReader, SeveralRepliesInOneChunkComeOutInOrder) {
  // All four replies arrive in a single Feed; Next takes out one per call and reports false once
  // the input is used up, which ends the loop.
  ReplyReader reader;
  std::string wire = "+OK\r\n:1\r\n$-1\r\n$1\r\nz\r\n";
  reader.Feed(wire.data(), wire.size());
  std::vector<Reply> got;
  Reply r;
  while (*reader.Next(r)) got.push_back(r);
  EXPECT_EQ(got, (std::vector<Reply>{Reply::Status("OK"), Reply::Integer(1), Reply::Nil(),
                                     Reply::Bulk("z")}));
}

// An array's declared length is only what the peer claims: the elements that arrive are what
// takes memory. Before, "*2147483647" made the reader allocate room for 2^31 replies at once.
TEST(ReplyReader, ArraysTakeMemoryAsTheirElementsArrive) {
  ReplyReader reader;
  // Two elements follow the header: an integer, and an array of "a" and nil. The outer array is
  // therefore still incomplete, which is not an error.
  std::string wire = "*2147483647\r\n:1\r\n*2\r\n$1\r\na\r\n*-1\r\n";
  reader.Feed(wire.data(), wire.size());
  Reply r;
  auto res = reader.Next(r);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_FALSE(*res) << "an array of 2^31 elements is complete after two: " << r.Debug();

  ReplyReader nested;
  // The bulk "x" closes two arrays at once, the one-element array and the array around it. The
  // final "*0" is complete without elements of its own, and completes the outer array too.
  wire = "*3\r\n*2\r\n:1\r\n*1\r\n$1\r\nx\r\n$-1\r\n*0\r\n";
  nested.Feed(wire.data(), wire.size());
  res = nested.Next(r);
  ASSERT_TRUE(res.ok() && *res);
  EXPECT_EQ(r, Reply::Array({Reply::Array({Reply::Integer(1), Reply::Array({Reply::Bulk("x")})}),
                             Reply::Nil(), Reply::Array({})}))
      << r.Debug();
}

TEST(ReplyReader, RejectsAProtocolViolation) {
  ReplyReader reader;
  // No reply type starts with "?", so this must fail at once instead of waiting for more input.
  std::string wire = "?what\r\n";
  reader.Feed(wire.data(), wire.size());
  Reply r;
  auto res = reader.Next(r);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(As<NetworkError>(res.error()), nullptr);
}

// Idle times come from the server: one past what nanoseconds hold saturates, a negative one
// reads as none, and neither overflows.
TEST(StreamReplies, PendingIdleTimesOutsideTheRangeAreClamped) {
  // One row of an extended XPENDING reply: entry id, consumer, idle time in milliseconds, delivery
  // count.
  auto entry = [](std::int64_t idleMs) {
    return Reply::Array(
        {Reply::Bulk("1-0"), Reply::Bulk("consumer"), Reply::Integer(idleMs), Reply::Integer(2)});
  };
  auto got =
      ParseXPendingExt(Reply::Array({entry(1500), entry(214748364761000),
                                     entry(std::numeric_limits<std::int64_t>::max()), entry(-5)}));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].Idle, 1500ms);
  EXPECT_EQ((*got)[0].Consumer, "consumer");
  EXPECT_EQ((*got)[0].RetryCount, 2);
  // The limit is cut to whole milliseconds: a 64-bit nanosecond count ends at 9223372036854 ms,
  // and 214748364761000 ms is about 23 times that. Both oversized entries must land on this same
  // value.
  const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(Nanos::max());
  EXPECT_EQ((*got)[1].Idle, most);
  EXPECT_EQ((*got)[2].Idle, most);
  EXPECT_EQ((*got)[3].Idle, Nanos{0});
}

// Lengths are byte counts taken from the argument, so a CRLF inside one needs no escaping. An
// empty argument is still sent, as "$0", and -12 travels as the three characters "-12".
TEST(Command, EncodesBinarySafeArguments) {
  const struct {
    Command cmd;
    std::string wire;
  } cases[] = {
      {Command{"PING"}, "*1\r\n$4\r\nPING\r\n"},
      {Command{"SET", "k", std::string_view("a\r\nb", 4)},
       "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$4\r\na\r\nb\r\n"},
      {Command{"GET", ""}, "*2\r\n$3\r\nGET\r\n$0\r\n\r\n"},
      {Command().Arg("SELECT").Arg(std::int64_t{-12}), "*2\r\n$6\r\nSELECT\r\n$3\r\n-12\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cmd.Encoded(), c.wire);
  EXPECT_EQ(Command({"xreadgroup", "GROUP"}).Name(), "XREADGROUP");
}

// Options are compared through their encoding, so order and spelling both count. A zero expiry
// adds no option, 90s fits whole seconds and uses EX, and 1500ms does not and uses PX. An unset
// MaxLen leaves MAXLEN out.
TEST(Command, TypedCommandsSpellTheirOptions) {
  auto wire = [](const Command& c) { return c.Encoded(); };
  EXPECT_EQ(wire(detail::SetCommand("k", "v", 0s)), wire(Command{"SET", "k", "v"}));
  EXPECT_EQ(wire(detail::SetCommand("k", "v", 90s)), wire(Command{"SET", "k", "v", "EX", "90"}));
  EXPECT_EQ(wire(detail::SetCommand("k", "v", 1500ms)),
            wire(Command{"SET", "k", "v", "PX", "1500"}));
  EXPECT_EQ(
      wire(detail::XAddCommand(XAddArgs{.Stream = "s", .MaxLen = 100, .Values = {{"data", "x"}}})),
      wire(Command{"XADD", "s", "MAXLEN", "=", "100", "*", "data", "x"}));
  EXPECT_EQ(wire(detail::XAddCommand(XAddArgs{.Stream = "s", .Values = {{"_init", "stream"}}})),
            wire(Command{"XADD", "s", "*", "_init", "stream"}));
  XReadGroupArgs read{
      .Group = "proxy", .Consumer = "c", .Streams = {"a", "b"}, .Count = 10, .Block = 1s};
  // Each stream needs an id of its own after the names, hence two ">" for "a" and "b". The block
  // time of 1s is sent in milliseconds.
  EXPECT_EQ(wire(detail::XReadGroupCommand(read)),
            wire(Command{"XREADGROUP", "GROUP", "proxy", "c", "COUNT", "10", "BLOCK", "1000",
                         "STREAMS", "a", "b", ">", ">"}));
  // With no range or count given, the whole id range from "-" to "+" is asked for, 10 entries at
  // most.
  EXPECT_EQ(wire(detail::XPendingExtCommand(XPendingExtArgs{.Stream = "s", .Group = "g"})),
            wire(Command{"XPENDING", "s", "g", "-", "+", "10"}));
}

}  // namespace
}  // namespace quorvex::common::redis
