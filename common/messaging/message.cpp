/*
 * Turns message envelopes into JSON text and back, carrying the payload as base64. Encoding goes
 * through OpenSSL, while decoding is done by hand, one character at a time, to reject what the
 * envelope format does not allow. `Unmarshal` fills a copy and replaces the message only when
 * every step has succeeded.
 */
#include "common/messaging/message.hpp"

#include <openssl/evp.h>

#include <boost/json/object.hpp>

#include "common/json/decode.hpp"

namespace quorvex::common::messaging {

namespace {

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool LineBreak(char c) {
  return c == '\r' || c == '\n';
}

common::Error Illegal(std::size_t at) {
  return Errorf("illegal base64 data at input byte {}", at);
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that `EVP_EncodeBlock`
  // appends: 5 bytes need 4 * 2 + 1 = 9. The resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // OpenSSL's decoder accepts missing padding and stray blanks, so the strict reading is ours.
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int n = 0;  // sextets of the current group
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (LineBreak(c)) continue;
    if (c == '=') break;
    int v = Sextet(c);
    if (v < 0) return Illegal(i);
    acc = acc << 6 | static_cast<unsigned>(v);
    if (++n == 4) {
      out += static_cast<char>(acc >> 16 & 0xff);
      out += static_cast<char>(acc >> 8 & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      n = 0;
    }
  }
  // No padding was seen, so the text must end on a whole group. Empty input passes and gives empty
  // output.
  if (i == text.size()) {
    if (n != 0) return Illegal(text.size());
    return out;
  }
  // One sextet has only 6 bits, less than a byte, and with none the "=" stands where a group
  // should start.
  if (n < 2) return Illegal(i);
  const int want = 4 - n;
  int pads = 0;
  for (; i < text.size(); ++i) {
    if (LineBreak(text[i])) continue;
    if (text[i] != '=' || pads == want) return Illegal(i);
    ++pads;
  }
  if (pads != want) return Illegal(text.size());
  // Two sextets hold 12 bits, of which the low 4 are dropped; three hold 18 and lose 2. For "TQ=="
  // the accumulator is 19 * 64 + 16 = 1232, and 1232 >> 4 is 77, "M".
  if (n == 2) {
    out += static_cast<char>(acc >> 4 & 0xff);
  } else {
    out += static_cast<char>(acc >> 10 & 0xff);
    out += static_cast<char>(acc >> 2 & 0xff);
  }
  return out;
}

void Message::SetInternal(std::string key, std::any value) {
  internal_.insert_or_assign(std::move(key), std::move(value));
}

// The pointer refers into this message's map, so it must not outlive the message.
const std::any* Message::Internal(std::string_view key) const {
  auto it = internal_.find(key);
  return it == internal_.end() ? nullptr : &it->second;
}

common::Error Message::UnmarshalPayload(boost::json::value& target) const {
  auto v = json::Parse(Payload);
  if (!v) return v.error();
  target = std::move(*v);
  return {};
}

std::string Message::Marshal() const {
  boost::json::object o;
  o["id"] = ID;
  o["topic"] = Topic;
  o["timestamp"] = json::TimeValue(Timestamp);
  o["payload"] = Base64Encode(Payload);
  return json::Marshal(o);
}

common::Error Message::Unmarshal(std::string_view data) {
  auto v = json::Parse(data);
  if (!v) return v.error();
  // Starting from a copy keeps the current value of absent members and the annotations, and leaves
  // the message untouched when a later step fails.
  Message m = *this;
  json::ObjectReader r(*v, "Message");
  r.String("id", m.ID);
  r.String("topic", m.Topic);
  r.Time("timestamp", m.Timestamp);
  // `encoded` is empty both for a missing payload and for "", so the member itself is looked up:
  // "" clears the payload, a missing or null one keeps it.
  const auto* payload = r.Find("payload");
  std::string encoded;
  r.String("payload", encoded);
  if (auto err = r.error()) return err;
  if (payload && payload->is_string()) {
    auto bytes = Base64Decode(encoded);
    if (!bytes) return bytes.error();
    m.Payload = std::move(*bytes);
  }
  *this = std::move(m);
  return {};
}

}  // namespace quorvex::common::messaging
