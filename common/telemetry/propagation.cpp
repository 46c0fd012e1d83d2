/*
 * Carries a span context and baggage between a Context and HTTP headers. On the way in, a parser
 * judges the header text as a whole and gives nullopt when it is malformed; Extract then hands
 * back the context it was given, so a bad header costs the trace link but raises no error. On the
 * way out, Inject reads the values under the same keys, ActiveSpanKey and BaggageKey, and formats
 * them again. CompositePropagator chains several propagators, passing the context from one to the
 * next on extraction.
 */
#include "common/telemetry/propagation.hpp"

#include <fmt/format.h>

#include <optional>

#include "common/http/request.hpp"
#include "common/telemetry/span.hpp"

namespace quorvex::common::telemetry {
namespace {

constexpr std::string_view kTraceParent = "traceparent";
constexpr std::string_view kTraceState = "tracestate";
constexpr std::string_view kBaggage = "baggage";
// Applied on extraction: a longer tracestate is dropped while the traceparent beside it is still
// used.
constexpr std::size_t kMaxTraceState = 512;
constexpr std::size_t kMaxBaggageMembers = 180;
constexpr std::size_t kMaxBaggageBytes = 8192;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed either
}

// Needs exactly 2 * N digits, the high half of each byte first: "4b" gives 4 << 4 | 11 = 75. On
// failure out may already hold some bytes, so callers must discard it.
template <std::size_t N>
bool ParseHex(std::string_view s, std::array<std::uint8_t, N>& out) {
  if (s.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    int hi = HexDigit(s[2 * i]);
    int lo = HexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsBaggageKeyChar(unsigned char c) {
  // token characters of RFC 7230
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower, so 'A' (0x41) is tested as 'a' (0x61).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // A comma or semicolon would end the value in ParseBaggage and a bare % would read as an
    // escape, so these are encoded along with spaces, controls and non-ASCII bytes: "a,b" becomes
    // "a%2Cb".
    bool plain = c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\' && c != '%';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<Baggage> ParseBaggage(std::string_view header) {
  Baggage b;
  if (header.size() > kMaxBaggageBytes) return std::nullopt;
  while (!header.empty()) {
    auto comma = header.find(',');
    auto member = Trim(header.substr(0, comma));
    // The last member has no comma: npos + 1 wraps to 0, so substr would return the same header
    // again and the loop would not end.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (member.empty()) continue;
    auto semi = member.find(';');
    // Properties are cut off before the equals sign is looked for, so the one in "k;p=1" does not
    // count and the header is refused. The first "=" splits the pair: "a=b=c" has the value "b=c".
    auto pair = member.substr(0, semi);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto key = Trim(pair.substr(0, eq));
    if (key.empty()) return std::nullopt;
    for (unsigned char c : key) {
      if (!IsBaggageKeyChar(c)) return std::nullopt;
    }
    auto value = http::PercentDecode(Trim(pair.substr(eq + 1)), false);
    if (!value) return std::nullopt;
    BaggageMember m{std::string(key), std::move(*value), {}};
    if (semi != std::string_view::npos) m.Properties = std::string(Trim(member.substr(semi + 1)));
    // Members keep the header's order, and a repeated key stays as a separate member.
    b.push_back(std::move(m));
    if (b.size() > kMaxBaggageMembers) return std::nullopt;
  }
  return b;
}

}  // namespace

std::optional<SpanContext> ParseTraceParent(std::string_view v) {
  // Trimming comes first because the fields are found by fixed offsets, with dashes at 2, 35 and
  // 52.
  v = Trim(v);
  // version "-" trace id "-" span id "-" flags: 2 + 1 + 32 + 1 + 16 + 1 + 2
  if (v.size() < 55 || v[2] != '-' || v[35] != '-' || v[52] != '-') return std::nullopt;
  std::array<std::uint8_t, 1> version{};
  // Version ff is forbidden by W3C Trace Context; other versions above 00 are read by the layout
  // of 00.
  if (!ParseHex(v.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  // Version 00 is exactly 55 characters; a later version may add fields after a "-".
  if (version[0] == 0 ? v.size() != 55 : (v.size() > 55 && v[55] != '-')) return std::nullopt;
  SpanContext sc;
  std::array<std::uint8_t, 1> flags{};
  if (!ParseHex(v.substr(3, 32), sc.trace_id) || !ParseHex(v.substr(36, 16), sc.span_id) ||
      !ParseHex(v.substr(53, 2), flags)) {
    return std::nullopt;
  }
  if (!sc.IsValid()) return std::nullopt;
  // Only the sampled bit survives: flags "03" become 1.
  sc.trace_flags = flags[0] & 0x01;
  sc.remote = true;
  return sc;
}

// Writes version 00 even for a context that arrived under a later version, since extra fields are
// not kept.
std::string FormatTraceParent(const SpanContext& span) {
  return fmt::format("00-{}-{}-{:02x}", HexID(span.trace_id), HexID(span.span_id),
                     span.trace_flags & 0x01);
}

common::Context TraceContextPropagator::Extract(const common::Context& ctx,
                                                const http::Headers& headers) const {
  auto parent = headers.Get(kTraceParent);
  if (parent.empty()) return ctx;
  auto sc = ParseTraceParent(parent);
  if (!sc) return ctx;
  auto state = Trim(headers.Get(kTraceState));
  if (state.size() <= kMaxTraceState) sc->trace_state = std::string(state);
  return ctx.WithValue<ActiveSpanKey>(std::move(*sc));
}

void TraceContextPropagator::Inject(const common::Context& ctx, http::Headers& headers) const {
  const auto* span = ctx.Value<ActiveSpanKey>();
  if (!span || !span->IsValid()) return;
  headers.Set(kTraceParent, FormatTraceParent(*span));
  if (span->trace_state.empty()) {
    // Headers reused from an earlier request could otherwise pair an old tracestate with the new
    // traceparent.
    headers.Del(kTraceState);
  } else {
    headers.Set(kTraceState, span->trace_state);
  }
}

std::vector<std::string> TraceContextPropagator::Fields() const {
  return {std::string(kTraceParent), std::string(kTraceState)};
}

common::Context BaggagePropagator::Extract(const common::Context& ctx,
                                           const http::Headers& headers) const {
  auto values = headers.Values(kBaggage);
  if (values.empty()) return ctx;
  std::string joined;
  for (auto v : values) {
    // Repeated baggage headers become one list, so the limits apply to their sum and one malformed
    // header discards the others too.
    if (!joined.empty()) joined += ',';
    joined += v;
  }
  auto b = ParseBaggage(joined);
  if (!b || b->empty()) return ctx;
  return ctx.WithValue<BaggageKey>(std::move(*b));
}

void BaggagePropagator::Inject(const common::Context& ctx, http::Headers& headers) const {
  const auto* b = ctx.Value<BaggageKey>();
  if (!b || b->empty()) return;
  // Encoding can triple a value (a raw byte goes as "%XX"): what a receiver would refuse whole
  // for its size is cut after the last member that fits, never inside one.
  std::string out;
  for (const auto& m : *b) {
    std::string member = m.Key;
    member += '=';
    member += PercentEncode(m.Value);
    if (!m.Properties.empty()) {
      member += ';';
      member += m.Properties;
    }
    // The extra 1 is the joining comma: with 8000 bytes written, a member of 191 still fits (8192)
    // and one of 192 ends the loop, even if a later member is shorter.
    if (out.size() + (out.empty() ? 0 : 1) + member.size() > kMaxBaggageBytes) break;
    if (!out.empty()) out += ',';
    out += member;
  }
  if (out.empty()) return;
  headers.Set(kBaggage, out);
}

std::vector<std::string> BaggagePropagator::Fields() const {
  return {std::string(kBaggage)};
}

CompositePropagator::CompositePropagator(
    std::vector<std::shared_ptr<const TextMapPropagator>> parts)
    : parts_(std::move(parts)) {}

common::Context CompositePropagator::Extract(const common::Context& ctx,
                                             const http::Headers& headers) const {
  common::Context out = ctx;
  // Each propagator sees what the earlier ones added, so when two store the same key the later one
  // wins.
  for (const auto& p : parts_) out = p->Extract(out, headers);
  return out;
}

void CompositePropagator::Inject(const common::Context& ctx, http::Headers& headers) const {
  for (const auto& p : parts_) p->Inject(ctx, headers);
}

std::vector<std::string> CompositePropagator::Fields() const {
  std::vector<std::string> out;
  for (const auto& p : parts_) {
    auto f = p->Fields();
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

}  // namespace quorvex::common::telemetry
