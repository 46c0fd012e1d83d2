/*
 * Fixes the JSON envelope in which a message travels: Marshal writes ID, topic, timestamp and the
 * payload as base64, Unmarshal reads them back, and UnmarshalPayload decodes the body into a type
 * of the caller's choice. The tests go from the exact output through a round trip to input that
 * must be refused with a known text. Internal annotations stay outside the envelope: they are not
 * written, and a read leaves them alone. Everything happens in memory, without a server.
 */
#include "common/messaging/message.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "common/json/decode.hpp"

namespace quorvex::common::messaging {
namespace {

// A payload record read the way the lifecycle records are.
struct Event {
  std::string Name;
  std::int64_t Count = 0;
};

// The members are read without a check in between; the reader's error, asked for once at the end,
// reports a failure of either.
common::Error FromJson(const boost::json::value& v, Event& out) {
  json::ObjectReader r(v, "Event");
  r.String("name", out.Name);
  r.Int("count", out.Count);
  return r.error();
}

// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
SystemTime At(std::string_view text) {
  return *ParseRFC3339(text);
}

TEST(MessageTest, MarshalWritesTheWireLayout) {
  Message m;
  m.ID = "m-1";
  m.Topic = "execution.server.started";
  m.Timestamp = At("2024-05-06T07:08:09.5Z");
  m.Payload = R"({"a":"<b>"})";
  // Set only to show that it does not reach the output: the expected string has the four envelope
  // members and nothing else.
  m.SetInternal("redis_message_id", std::string("1-0"));
  EXPECT_EQ(m.Marshal(), R"({"id":"m-1","topic":"execution.server.started",)"
                         R"("timestamp":"2024-05-06T07:08:09.5Z","payload":"eyJhIjoiPGI+In0="})");

  // A message without a timestamp is written with the first instant of year 1; the member is
  // neither left out nor null.
  Message empty;
  EXPECT_EQ(empty.Marshal(),
            R"({"id":"","topic":"","timestamp":"0001-01-01T00:00:00Z","payload":""})");
}

TEST(MessageTest, UnmarshalReadsWhatMarshalWrote) {
  Message m;
  m.ID = "m-2";
  m.Topic = "t";
  m.Timestamp = At("2024-05-06T07:08:09.123456789Z");
  // The length must be given: the literal starts with a NUL byte, at which a plain C string would
  // end. The ten bytes are the three escapes, the space and the six letters, and they are not
  // valid UTF-8, so only base64 carries them through JSON intact.
  m.Payload = std::string("\0\xff\xfe binary", 10);
  Message back;
  back.SetInternal("redis_message_id", std::string("5-1"));
  ASSERT_FALSE(back.Unmarshal(m.Marshal()));
  EXPECT_EQ(back.ID, "m-2");
  EXPECT_EQ(back.Topic, "t");
  EXPECT_EQ(back.Timestamp, m.Timestamp);
  EXPECT_EQ(back.Payload, m.Payload);
  // The annotations are the receiver's own and stay.
  ASSERT_NE(back.Internal("redis_message_id"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*back.Internal("redis_message_id")), "5-1");

  // Members that are missing or null leave the zero values; unknown ones are ignored.
  Message sparse;
  ASSERT_FALSE(sparse.Unmarshal(R"({"id":"x","payload":null,"timestamp":null,"extra":1})"));
  EXPECT_EQ(sparse.ID, "x");
  EXPECT_TRUE(sparse.Payload.empty());
  EXPECT_FALSE(sparse.Timestamp.has_value());
  // Another sender's zone offset is the same instant.
  ASSERT_FALSE(sparse.Unmarshal(R"({"timestamp":"2024-05-06T09:08:09.5+02:00"})"));
  // 09:08:09.5 at an offset of two hours is 07:08:09.5 in UTC, so the two compare equal.
  EXPECT_EQ(sparse.Timestamp, At("2024-05-06T07:08:09.5Z"));
}

// The texts name the member at fault, such as Message.id, or the position: in "not base64!" byte 3
// is the space, the first character outside the alphabet.
TEST(MessageTest, UnmarshalRejectsWhatIsNoEnvelope) {
  struct Case {
    const char* data;
    const char* want;  // part of the error text
  };
  const Case cases[] = {
      {"not json", ""},
      {R"(["id"])", "invalid JSON for Message: expected an object, got array"},
      {R"({"id":5})", "invalid JSON for Message.id: expected a string, got number"},
      {R"({"timestamp":"yesterday"})", "parsing time \"yesterday\""},
      {R"({"payload":5})", "invalid JSON for Message.payload: expected a string, got number"},
      {R"({"payload":"not base64!"})", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    Message m;
    m.ID = "kept";
    auto err = m.Unmarshal(c.data);
    ASSERT_TRUE(err) << c.data;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.data << ": " << err.Message();
    EXPECT_EQ(m.ID, "kept") << "a failed read must leave the message as it was: " << c.data;
  }
}

// One leftover byte gives two characters and "==", two give three and "=". The six high bytes
// produce both "+" and "/", the characters in which the standard alphabet differs from the URL
// one.
TEST(MessageTest, Base64IsTheStandardPaddedAlphabet) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfa\xfb\xfc\xfd\xfe\xff", "+vv8/f7/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    auto back = Base64Decode(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().Message();
    EXPECT_EQ(*back, c.bytes);
  }
  // Line breaks are skipped, as MIME-wrapped text has them.
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy\n"), "foobar");
  // A line break is skipped even between the last character and its padding.
  EXPECT_EQ(*Base64Decode("Zm8\n="), "fo");

  struct Bad {
    const char* text;
    // The offset of the first byte that cannot be accepted, or the length of the text if it ends
    // too early: "Zg" stops at 2 for lack of padding, while "Zg==Zg" is complete after four
    // characters and fails at 4.
    int at;
  };
  const Bad bad[] = {
      {"Zg", 2},      // padding missing
      {"Zg=", 3},     // half the padding
      {"Z===", 1},    // a lone character before the padding
      {"Zg==Zg", 4},  // data after the padding
      {"Zm9v!", 4},   // outside the alphabet
      {"Zm-v", 2},    // URL alphabet
      {"Zm9=v", 4},   // more after the padding
  };
  for (const auto& b : bad) {
    auto r = Base64Decode(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(b.at))
        << b.text;
  }
}

TEST(MessageTest, UnmarshalPayloadDecodesTheBodyAsJSON) {
  Message m;
  m.Payload = R"({"name":"weather","count":3,"other":true})";
  Event e;
  ASSERT_FALSE(m.UnmarshalPayload(e));
  EXPECT_EQ(e.Name, "weather");
  EXPECT_EQ(e.Count, 3);

  // A plain JSON value works as a target too and keeps the members that Event ignores.
  boost::json::value v;
  ASSERT_FALSE(m.UnmarshalPayload(v));
  EXPECT_EQ(v.at("count").as_int64(), 3);

  m.Payload = R"({"name":7})";
  EXPECT_TRUE(m.UnmarshalPayload(e));
  m.Payload = "";
  EXPECT_TRUE(m.UnmarshalPayload(e));
  // For a plain JSON value no member can have the wrong type, so it is the broken syntax itself
  // that must be reported.
  m.Payload = "{";
  EXPECT_TRUE(m.UnmarshalPayload(v));
}

// Setting a key again replaces its value, and an unknown key gives a null pointer. The cast must
// name the exact type stored, which is why the IDs are built as std::string: a bare literal would
// be held as a const char pointer and the cast would throw.
TEST(MessageTest, InternalAnnotations) {
  Message m;
  EXPECT_EQ(m.Internal("redis_message_id"), nullptr);
  m.SetInternal("redis_message_id", std::string("1-0"));
  m.SetInternal("attempt", 2);
  m.SetInternal("redis_message_id", std::string("2-0"));
  EXPECT_EQ(std::any_cast<std::string>(*m.Internal("redis_message_id")), "2-0");
  EXPECT_EQ(std::any_cast<int>(*m.Internal("attempt")), 2);
  EXPECT_EQ(m.Internal("other"), nullptr);
  // A copy carries them along.
  Message copy = m;
  EXPECT_EQ(std::any_cast<std::string>(*copy.Internal("redis_message_id")), "2-0");
}

}  // namespace
}  // namespace quorvex::common::messaging
