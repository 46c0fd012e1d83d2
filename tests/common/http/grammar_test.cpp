// The shared pieces of HTTP syntax: what passes as a token or a field value, list items of a
// Connection field, which answers carry a body, and host:port splitting.
#include "common/http/grammar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvex::common::http {
namespace {

using namespace std::string_literals;

// Checks the HTTP syntax helpers with tables of literal input and the expected verdict. The
// helpers are called directly, without a server or a client, and the input is printed when a row
// fails, so a broken rule can be traced to one line of a table. The rows pair accepted text with
// near misses that differ by a character or two.
TEST(Grammar, Tokens) {
  struct Case {
    std::string text;
    bool token;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", true},
           {"X-Request-Id", true},
           {"!#$%&'*+-.^_`|~09azAZ", true},
           {"", false},
           {"GE T", false},
           {"Name:", false},
           {"a\"b", false},
           {"(x)", false},
           {"a/b", false},
           {"x\x7f", false},
           {"caf\xc3\xa9", false},
       }) {
    EXPECT_EQ(IsToken(c.text), c.token) << c.text;
  }
}

TEST(Grammar, FieldValues) {
  struct Case {
    std::string text;
    bool value;
  };
  // The bytes of an accented letter pass here but not in a token. Line breaks are refused because
  // they would end the field and start another. The s suffix keeps the text after the NUL; without
  // it the row would test just "nul", which is valid.
  for (const auto& c : std::vector<Case>{
           {"", true},
           {"text/plain; charset=utf-8", true},
           {"a\tb", true},
           {"caf\xc3\xa9", true},
           {"s3cr3t\r\nX-Evil: 1", false},
           {"line\nbreak", false},
           {"nul\0byte"s, false},
           {"del\x7f", false},
       }) {
    EXPECT_EQ(IsFieldValue(c.text), c.value) << c.text;
  }
}

TEST(Grammar, ListTokens) {
  struct Case {
    std::string value;
    bool has_close;
  };
  // Items are split at commas, trimmed of spaces and tabs, and compared whole without regard to
  // case. An empty item, as in "upgrade,,close", does not stop the search.
  for (const auto& c : std::vector<Case>{
           {"close", true},
           {"Keep-Alive, CLOSE", true},
           {" \tclose\t ", true},
           {"upgrade,,close", true},
           {"closed", false},
           {"x-close", false},
           {"clo se", false},
           {"", false},
       }) {
    EXPECT_EQ(HasToken(c.value, "close"), c.has_close) << c.value;
  }
}

TEST(Grammar, StatusesWithABody) {
  struct Case {
    int status;
    bool body;
  };
  for (const auto& c : std::vector<Case>{{100, false},
                                         {101, false},
                                         {199, false},
                                         {200, true},
                                         {204, false},
                                         {205, true},
                                         {304, false},
                                         {404, true},
                                         {500, true}}) {
    EXPECT_EQ(BodyAllowed(c.status), c.body) << c.status;
  }
}

TEST(Grammar, HostPortSplitting) {
  struct Case {
    std::string addr;
    bool ok;
    std::string host;
    std::string port;
  };
  // A host that contains colons needs brackets, which are removed from the result. The colon
  // before the port is required, but either side of it may be empty, and a port such as "http"
  // stays text.
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:8080", true, "127.0.0.1", "8080"},
           {"localhost:http", true, "localhost", "http"},
           {":9090", true, "", "9090"},
           {"[::1]:443", true, "::1", "443"},
           {"[fe80::1%eth0]:80", true, "fe80::1%eth0", "80"},
           {"host:", true, "host", ""},
           {"host", false, "", ""},
           {"", false, "", ""},
           {"::1", false, "", ""},
           {"a:b:c", false, "", ""},
           {"[::1]", false, "", ""},
           {"[::1", false, "", ""},
           {"[::1]x80", false, "", ""},
       }) {
    auto got = SplitHostPort(c.addr);
    ASSERT_EQ(got.has_value(), c.ok) << c.addr;
    // Refused addresses have no parts to compare, and reading an empty optional is undefined.
    if (!got) continue;
    EXPECT_EQ(got->host, c.host) << c.addr;
    EXPECT_EQ(got->port, c.port) << c.addr;
  }
}

}  // namespace
}  // namespace quorvex::common::http
