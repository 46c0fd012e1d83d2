/*
 * Translates typed arguments into Redis commands and replies into plain values. The builders add
 * options in the order the server's syntax demands and leave out those that are unset. The
 * decoders pass a server error on unchanged and turn a reply type they can't use into an error
 * with its debug text.
 */
#include "common/redis/command_builders.hpp"

#include <charconv>
#include <chrono>

#include "common/redis/errors.hpp"

namespace quorvex::common::redis::detail {

namespace {

// Cuts to whole milliseconds but never goes below 1, because the server rejects SET with PX 0:
// 400us gives 1, 2.7ms gives 2.
std::int64_t Millis(Nanos d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 1 ? 1 : ms;
}

bool WholeSeconds(Nanos d) {
  return d.count() % 1'000'000'000 == 0;
}

Error Unexpected(const Reply& r) {
  return NewError("redis: unexpected reply: " + r.Debug());
}

}  // namespace

Command SetCommand(std::string_view key, std::string_view value, Nanos expiry) {
  Command c{"SET", key, value};
  // 2s is sent as EX 2, while 1500ms leaves a remainder of 500000000ns and is sent as PX 1500.
  if (expiry.count() > 0) {
    if (WholeSeconds(expiry)) {
      c.Arg("EX").Arg(static_cast<std::int64_t>(expiry.count() / 1'000'000'000));
    } else {
      c.Arg("PX").Arg(Millis(expiry));
    }
  }
  return c;
}

Command ExpireCommand(std::string_view key, Nanos ttl) {
  // Zero counts as whole seconds and is sent as EXPIRE key 0, which makes the server delete the
  // key at once.
  if (WholeSeconds(ttl)) {
    return Command{"EXPIRE", key}.Arg(static_cast<std::int64_t>(ttl.count() / 1'000'000'000));
  }
  return Command{"PEXPIRE", key}.Arg(Millis(ttl));
}

Command XAddCommand(const XAddArgs& args) {
  Command c{"XADD", args.Stream};
  // The trim option must precede the ID. A MaxLen of 1000 with Approx gives MAXLEN ~ 1000, which
  // lets the server keep somewhat more entries.
  if (args.MaxLen > 0) c.Arg("MAXLEN").Arg(args.Approx ? "~" : "=").Arg(args.MaxLen);
  c.Arg(args.ID.empty() ? std::string_view("*") : std::string_view(args.ID));
  for (const auto& [field, value] : args.Values) c.Arg(field).Arg(value);
  return c;
}

Command XReadGroupCommand(const XReadGroupArgs& args) {
  Command c{"XREADGROUP", "GROUP", args.Group, args.Consumer};
  if (args.Count > 0) c.Arg("COUNT").Arg(args.Count);
  if (args.Block) {
    c.Arg("BLOCK").Arg(static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*args.Block).count()));
  }
  if (args.NoAck) c.Arg("NOACK");
  c.Arg("STREAMS");
  for (const auto& s : args.Streams) c.Arg(s);
  // The server pairs streams and IDs by position, so all streams come first and then exactly one
  // ID for each. A missing ID becomes ">", meaning entries never delivered to the group; surplus
  // IDs are ignored.
  for (std::size_t i = 0; i < args.Streams.size(); ++i) {
    c.Arg(i < args.IDs.size() ? std::string_view(args.IDs[i]) : std::string_view(">"));
  }
  return c;
}

Command XPendingExtCommand(const XPendingExtArgs& args) {
  Command c{"XPENDING", args.Stream, args.Group};
  if (args.MinIdle) {
    c.Arg("IDLE").Arg(static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*args.MinIdle).count()));
  }
  c.Arg(args.Start).Arg(args.End).Arg(args.Count);
  if (!args.Consumer.empty()) c.Arg(args.Consumer);
  return c;
}

Command XClaimCommand(const XClaimArgs& args) {
  Command c{"XCLAIM", args.Stream, args.Group, args.Consumer};
  c.Arg(static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(args.MinIdle).count()));
  for (const auto& id : args.Messages) c.Arg(id);
  return c;
}

Result<std::string> ToString(const Reply& r) {
  switch (r.type()) {
    case Reply::Type::Bulk:
    case Reply::Type::Status:
      return r.Str();
    case Reply::Type::Nil:
      return ErrNil;
    case Reply::Type::Error:
      return r.Err();
    case Reply::Type::Integer:
      return std::to_string(r.Int());
    default:
      return Unexpected(r);
  }
}

Result<std::int64_t> ToInt(const Reply& r) {
  switch (r.type()) {
    case Reply::Type::Integer:
      return static_cast<std::int64_t>(r.Int());
    case Reply::Type::Bulk:
    case Reply::Type::Status: {
      std::int64_t v = 0;
      const auto& s = r.Str();
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // The whole text must be a number in range: "42" gives 42, while "42x", an empty string or
      // an overflow is an unexpected reply.
      if (ec != std::errc() || end != s.data() + s.size()) return Unexpected(r);
      return v;
    }
    case Reply::Type::Nil:
      return ErrNil;
    case Reply::Type::Error:
      return r.Err();
    default:
      return Unexpected(r);
  }
}

Error ToStatus(const Reply& r) {
  if (r.IsError()) return r.Err();
  // Nil isn't a status, so callers that expect nil must test for it first, as SetNX does.
  if (r.IsStatus()) return {};
  return Unexpected(r);
}

Result<std::vector<std::string>> ToStrings(const Reply& r) {
  if (r.IsError()) return r.Err();
  if (!r.IsArray()) return Unexpected(r);
  std::vector<std::string> out;
  out.reserve(r.Elements().size());
  for (const auto& e : r.Elements()) out.push_back(e.Str());
  return out;
}

}  // namespace quorvex::common::redis::detail
