// The envelope of every message on the bus.
//
// On the wire (the field "data" of a stream entry) it is the JSON object
// {"id", "topic", "timestamp", "payload"}: the timestamp as RFC 3339 text ("0001-01-01T00:00:00Z"
// when absent) and the payload bytes as standard, padded base64. The internal annotations are
// never written.
#pragma once

#include <any>
#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/error.hpp"
#include "common/json/json.hpp"
#include "common/utils/time.hpp"

namespace quorvex::common::messaging {

// The internal key under which a received or published message keeps its stream entry ID.
inline constexpr std::string_view kRedisMessageIDKey = "redis_message_id";

struct Message {
  std::string ID;     // chosen by the publisher
  std::string Topic;  // overwritten with the stream's name by the publisher and the subscriber
  std::optional<SystemTime> Timestamp;
  std::string Payload;  // bytes; JSON for the lifecycle events

  void SetInternal(std::string key, std::any value);
  // The annotation under `key`, or null.
  const std::any* Internal(std::string_view key) const;

  // Decodes the payload as JSON into `target`: a JSON value, or any record with a
  // `FromJson(const boost::json::value&, T&)` found by argument-dependent look-up.
  common::Error UnmarshalPayload(boost::json::value& target) const;
  template <class T>
  common::Error UnmarshalPayload(T& target) const {
    boost::json::value v;
    if (auto err = UnmarshalPayload(v)) return err;
    return FromJson(v, target);
  }

  std::string Marshal() const;
  // Reads an envelope; members missing or null keep their current values. The internal
  // annotations are left as they are.
  common::Error Unmarshal(std::string_view data);

 private:
  std::map<std::string, std::any, std::less<>> internal_;
};

// Standard base64 (RFC 4648 section 4) with "=" padding, as the envelope carries its payload.
std::string Base64Encode(std::string_view bytes);
// Line breaks are ignored; anything else outside the alphabet or misplaced padding fails with
// "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace quorvex::common::messaging
