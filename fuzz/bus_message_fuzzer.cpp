// Fuzz target: a message on the bus and the lifecycle events it carries.
//
// The input's first byte picks what the rest is (its value modulo 2): the "data" field of a
// stream entry, or the payload of an event that the target wraps into an envelope (base64 hides
// the payload's structure from the mutations). The field is read as the subscriber reads it (the
// envelope: id, topic, RFC 3339 timestamp, base64 payload), and the payload as the start and the
// stop handlers read theirs (`ServerMessage`, `ServerStopMessage`: server records with secret
// templates and points in time).
//
// Properties: no sanitizer report, no exception; an envelope that was read is written into a
// text that reads back to the same envelope; a server record that was read is stored (written
// as the registry writes it) in a form that reads back and is written the same again, so one
// odd event cannot leave an unreadable entry in the registry.
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/json.hpp"
#include "common/messaging/message.hpp"
#include "fuzz/fuzz_support.hpp"
#include "proxy/model/server.hpp"

namespace {

using namespace quorvex;
namespace model = proxy::model;

template <class Record>
void Stored(const common::messaging::Message& message) {
  Record record;
  if (message.UnmarshalPayload(record)) return;
  auto text = common::json::Marshal(model::ToJson(record));
  auto parsed = common::json::Parse(text);
  if (!parsed) fuzz::Fail("a stored record is not JSON: " + text);
  Record back;
  if (auto err = model::FromJson(*parsed, back)) {
    fuzz::Fail("a stored record does not read back: " + err.Message() + "\n" + text);
  }
  auto again = common::json::Marshal(model::ToJson(back));
  if (again != text) fuzz::Fail("a stored record changes when read back:\n" + text + "\n" + again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string field(rest);
  if (data[0] % 2 == 1) {
    field = R"({"id":"m-1","topic":"execution.server.started",)"
            R"("timestamp":"2024-05-06T07:08:09.5Z","payload":")" +
            common::messaging::Base64Encode(rest) + "\"}";
  }
  common::messaging::Message message;
  if (message.Unmarshal(field)) return 0;

  auto wire = message.Marshal();
  common::messaging::Message back;
  if (auto err = back.Unmarshal(wire)) {
    fuzz::Fail("a written envelope does not read back: " + err.Message() + "\n" + wire);
  }
  if (back.Marshal() != wire) fuzz::Fail("an envelope changes when read back: " + wire);

  Stored<model::ServerMessage>(message);
  Stored<model::ServerStopMessage>(message);
  return 0;
}
