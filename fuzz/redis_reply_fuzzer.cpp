// Fuzz target: the Redis reply reader.
//
// The input's first byte sets the size of the pieces (1 + its value) in which the rest, the
// byte stream of a Redis connection, is fed to the reader, as the connection's read loop feeds
// what each read returned. Every reply is then handed to the decoders of the stream commands the
// message bus uses (entries, streams, stream and group information, pending entries) and to
// the error and log forms.
//
// Properties: no sanitizer report, no exception; the replies and the protocol error (if any) do
// not depend on how the stream was cut into pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/redis/reply.hpp"
#include "common/redis/stream_types.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace quorvex;
namespace redis = common::redis;

struct Outcome {
  std::vector<redis::Reply> replies;
  std::string error;
};

Outcome Read(std::string_view stream, std::size_t piece) {
  Outcome out;
  redis::ReplyReader reader;
  for (std::size_t at = 0; at < stream.size() && out.error.empty(); at += piece) {
    auto part = stream.substr(at, piece);
    reader.Feed(part.data(), part.size());
    for (;;) {
      redis::Reply reply;
      auto got = reader.Next(reply);
      if (!got) {
        out.error = got.error().Message();
        break;
      }
      if (!*got) break;
      out.replies.push_back(std::move(reply));
    }
  }
  return out;
}

void Decode(const redis::Reply& r) {
  (void)r.Debug();
  (void)r.Err();
  (void)redis::ParseXMessage(r);
  (void)redis::ParseXMessages(r);
  (void)redis::ParseXStreams(r);
  (void)redis::ParseXInfoStream(r);
  (void)redis::ParseXInfoGroups(r);
  (void)redis::ParseXPendingExt(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto pieces = Read(stream, 1 + data[0]);
  auto whole = Read(stream, std::max<std::size_t>(stream.size(), 1));
  if (pieces.replies != whole.replies || pieces.error.empty() != whole.error.empty()) {
    fuzz::Fail("the replies depend on how the stream was cut into pieces");
  }
  for (const auto& r : whole.replies) Decode(r);
  (void)redis::FirstError(whole.replies);
  return 0;
}
