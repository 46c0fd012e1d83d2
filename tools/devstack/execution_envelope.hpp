// The message-bus envelope of the lifecycle events, as the execution service writes it into the
// field "data" of a stream entry: {"id", "topic", "timestamp", "payload"}, where the payload
// (the event's JSON bytes) travels as standard, padded base64.
#pragma once

#include <string>
#include <string_view>

#include "common/utils/time.hpp"

namespace quorvex::devstack {

struct Envelope {
  std::string ID;                // "id": a random UUID
  std::string Topic;             // "topic": the stream's name
  common::SystemTime Timestamp;  // "timestamp": RFC 3339
  std::string Payload;           // "payload": the raw bytes, base64 in JSON
};

// Standard base64 alphabet (RFC 4648 section 4) with "=" padding, no line breaks.
std::string Base64Encode(std::string_view bytes);

// The envelope's JSON text, members in the order above.
std::string MarshalEnvelope(const Envelope& e);

}  // namespace quorvex::devstack
