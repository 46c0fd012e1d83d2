/*
 * Decodes the reply trees of the stream commands into plain structs. The parsers nest:
 * `ParseXStreams` hands each stream's entries to `ParseXMessages`, which hands each one to
 * `ParseXMessage`, and `ParseXInfoStream` uses the latter for the first and last entries. XINFO
 * answers are flat name/value lists and go through `ForEachPair`. A shape that is refused fails
 * the whole parse through `Unexpected`; no partial result is returned.
 */
#include "common/redis/stream_types.hpp"

#include <algorithm>

#include "common/redis/errors.hpp"

namespace quorvex::common::redis {

namespace {

Error Unexpected(std::string_view what, const Reply& r) {
  return NewError(fmt::format("redis: unexpected reply to {}: {}", what, r.Debug()));
}

// `Str()` is empty for the other node types, so without this check an integer or nil in the place
// of an ID would pass as an empty string.
bool IsText(const Reply& r) {
  return r.IsBulk() || r.IsStatus();
}

// Walks a flat [name, value, name, value, ...] answer.
template <class F>
Error ForEachPair(const Reply& r, std::string_view what, F&& f) {
  // An even size is what makes `e[i + 1]` valid in the loop below. An empty array passes and calls
  // `f` not once.
  if (!r.IsArray() || r.Elements().size() % 2 != 0) return Unexpected(what, r);
  const auto& e = r.Elements();
  for (std::size_t i = 0; i < e.size(); i += 2) {
    if (!IsText(e[i])) return Unexpected(what, r);
    // The first error from the callback ends the walk and becomes the result.
    if (auto err = f(e[i].Str(), e[i + 1])) return err;
  }
  return {};
}

}  // namespace

// Searches in stored order, so the first of several equal field names wins. The pointer leads into
// `Values` and lasts only as long as the message is neither changed nor destroyed.
const std::string* XMessage::Field(std::string_view field) const {
  for (const auto& [k, v] : Values) {
    if (k == field) return &v;
  }
  return nullptr;
}

Result<XMessage> ParseXMessage(const Reply& r) {
  // [id, [field, value, ...]]; the field list is nil for an entry deleted while pending.
  if (!r.IsArray() || r.Elements().size() != 2 || !IsText(r.Elements()[0])) {
    return Unexpected("stream entry", r);
  }
  XMessage m;
  m.ID = r.Elements()[0].Str();
  const Reply& fields = r.Elements()[1];
  // The ID is still returned, with `Values` empty, so a caller can tell which pending entry has
  // lost its data.
  if (fields.IsNil()) return m;
  if (!fields.IsArray() || fields.Elements().size() % 2 != 0) return Unexpected("stream entry", r);
  const auto& e = fields.Elements();
  m.Values.reserve(e.size() / 2);
  for (std::size_t i = 0; i < e.size(); i += 2) m.Values.emplace_back(e[i].Str(), e[i + 1].Str());
  return m;
}

Result<std::vector<XMessage>> ParseXMessages(const Reply& r) {
  // Nil counts as no entries. Nil elements are skipped below, so the result can be shorter than
  // the array.
  if (r.IsNil()) return std::vector<XMessage>{};
  if (!r.IsArray()) return Unexpected("stream entries", r);
  std::vector<XMessage> out;
  out.reserve(r.Elements().size());
  for (const auto& e : r.Elements()) {
    if (e.IsNil()) continue;  // XCLAIM of a deleted entry (servers before 7.0)
    auto m = ParseXMessage(e);
    if (!m.ok()) return m.error();
    out.push_back(std::move(*m));
  }
  return out;
}

Result<std::vector<XStream>> ParseXStreams(const Reply& r) {
  // Unlike in `ParseXMessages`, nil is an error here: a caller has to handle a read that found
  // nothing before calling this.
  if (!r.IsArray()) return Unexpected("stream read", r);
  std::vector<XStream> out;
  out.reserve(r.Elements().size());
  for (const auto& s : r.Elements()) {
    if (!s.IsArray() || s.Elements().size() != 2 || !IsText(s.Elements()[0])) {
      return Unexpected("stream read", r);
    }
    auto msgs = ParseXMessages(s.Elements()[1]);
    if (!msgs.ok()) return msgs.error();
    out.push_back(XStream{s.Elements()[0].Str(), std::move(*msgs)});
  }
  return out;
}

Result<XStreamInfo> ParseXInfoStream(const Reply& r) {
  XStreamInfo info;
  // Names not listed here are passed over, so fields added by other server versions do no harm.
  auto err = ForEachPair(r, "XINFO STREAM", [&](const std::string& k, const Reply& v) -> Error {
    if (k == "length") {
      info.Length = v.Int();
    } else if (k == "radix-tree-keys") {
      info.RadixTreeKeys = v.Int();
    } else if (k == "radix-tree-nodes") {
      info.RadixTreeNodes = v.Int();
    } else if (k == "groups") {
      info.Groups = v.Int();
    } else if (k == "last-generated-id") {
      info.LastGeneratedID = v.Str();
    } else if (k == "first-entry" || k == "last-entry") {
      // An empty stream has no first or last entry; the optional then stays unset.
      if (v.IsNil()) return {};
      auto m = ParseXMessage(v);
      if (!m.ok()) return m.error();
      (k == "first-entry" ? info.FirstEntry : info.LastEntry) = std::move(*m);
    }
    return {};
  });
  if (err) return err;
  return info;
}

Result<std::vector<XInfoGroup>> ParseXInfoGroups(const Reply& r) {
  if (!r.IsArray()) return Unexpected("XINFO GROUPS", r);
  std::vector<XInfoGroup> out;
  for (const auto& g : r.Elements()) {
    XInfoGroup group;
    auto err = ForEachPair(g, "XINFO GROUPS", [&](const std::string& k, const Reply& v) -> Error {
      if (k == "name") {
        group.Name = v.Str();
      } else if (k == "consumers") {
        group.Consumers = v.Int();
      } else if (k == "pending") {
        group.Pending = v.Int();
      } else if (k == "last-delivered-id") {
        group.LastDeliveredID = v.Str();
      } else if (k == "lag" && v.IsInteger()) {
        // Reached only for an integer. A nil lag leaves the optional unset, which keeps "unknown"
        // apart from a true 0.
        group.Lag = v.Int();
      }
      return {};
    });
    if (err) return err;
    out.push_back(std::move(group));
  }
  return out;
}

namespace {

// Redis reports milliseconds; a value beyond what the nanoseconds hold (292 years) saturates
// instead of overflowing, and a negative one reads as none.
Nanos IdleOf(std::int64_t ms) {
  // The largest count of whole milliseconds that fits, 9223372036854. One more would overflow when
  // converted to nanoseconds, so it is clamped to this value, while -5 becomes 0.
  constexpr std::int64_t kMax = Nanos::max().count() / 1'000'000;
  return std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 0, kMax));
}

}  // namespace

Result<std::vector<XPendingEntry>> ParseXPendingExt(const Reply& r) {
  if (r.IsNil()) return std::vector<XPendingEntry>{};
  if (!r.IsArray()) return Unexpected("XPENDING", r);
  std::vector<XPendingEntry> out;
  out.reserve(r.Elements().size());
  for (const auto& e : r.Elements()) {
    const auto& f = e.Elements();
    // The order matters: the type and size tests come first, so `f[0]` to `f[3]` are read only
    // when there are four elements. They are ID, consumer, idle milliseconds and delivery count.
    if (!e.IsArray() || f.size() != 4 || !IsText(f[0]) || !IsText(f[1]) || !f[2].IsInteger() ||
        !f[3].IsInteger()) {
      return Unexpected("XPENDING", r);
    }
    out.push_back(XPendingEntry{f[0].Str(), f[1].Str(), IdleOf(f[2].Int()), f[3].Int()});
  }
  return out;
}

}  // namespace quorvex::common::redis
