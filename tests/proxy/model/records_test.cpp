/*
 * Checks how the model records turn into JSON and back. Records are filled in or read with
 * FromJson, written with ToJson and Marshal, and compared with literal text, so key order, omitted
 * keys and null against [] are all part of what is fixed here. FromJson returns an error value:
 * true means the input was refused.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/json/json.hpp"
#include "proxy/model/items.hpp"
#include "proxy/model/preferences.hpp"
#include "proxy/model/server.hpp"

namespace quorvex::proxy::model {
namespace {

using common::json::Marshal;

// The result is dereferenced unchecked, so pass well-formed JSON only. Text of the wrong shape,
// such as [1], still parses and is left for FromJson to refuse.
boost::json::value Parse(std::string_view s) {
  return *common::json::Parse(s);
}

TEST(ServerRecord, MinimalRecordWritesAlwaysPresentKeysOnly) {
  ServerStartedEvent s;
  s.ID = "id-1";
  s.Name = "weather";
  EXPECT_EQ(
      Marshal(ToJson(s)),
      R"({"id":"id-1","name":"weather","is_available":false,)"
      R"("last_heartbeat":"0001-01-01T00:00:00Z","is_quorvex_instance":false,"adapters":null})");
}

TEST(ServerRecord, FullRecordRoundTrips) {
  // Keys stand in the order ToJson writes them, without spaces, because the comparison is on the
  // whole text. The false "has_required_secrets" and the empty "adapters" must survive, though a
  // fresh record omits the first and writes null for the second.
  const char* text =
      R"({"id":"s1","name":"gh","is_available":true,"last_heartbeat":"2026-01-02T03:04:05.5Z",)"
      R"("groups":["a","b"],"endpoint_urls":["http://h:1"],"requires_secrets":true,)"
      R"("secrets_required_for":"discovery","is_quorvex_instance":true,)"
      R"("secret_template":{"server_id":"s1","secrets":[{"name":"token","required":true,"adapter":"github",)"
      R"("injection":{"method":"header","header_name":"Authorization","format":"Bearer {value}"}}]},)"
      R"("has_required_secrets":false,"enabled":true,"adapters":[],"configured_adapters":["github"]})";
  ServerStartedEvent s;
  ASSERT_FALSE(FromJson(Parse(text), s));
  EXPECT_EQ(Marshal(ToJson(s)), text);
}

TEST(ServerRecord, WrongTypesAreErrors) {
  // "yesterday" has the right JSON type and fails as a timestamp; [1] fails because the record
  // itself must be an object.
  for (const char* text : {R"({"id":5})", R"({"groups":"a"})", R"({"last_heartbeat":"yesterday"})",
                           R"({"is_available":"true"})", R"([1])"}) {
    ServerStartedEvent s;
    EXPECT_TRUE(FromJson(Parse(text), s)) << text;
  }
  std::vector<ServerStartedEvent> list;
  EXPECT_FALSE(FromJson(Parse("null"), list));
  EXPECT_TRUE(list.empty());
}

TEST(Items, OmissionRulesDifferByKind) {
  // An unset tool field is dropped, while prompts and resources write theirs as "" or null.
  Tool t;
  t.Name = "echo";
  EXPECT_EQ(Marshal(ToJson(t)), R"({"name":"echo"})");
  Prompt p;
  p.Name = "greet";
  EXPECT_EQ(
      Marshal(ToJson(p)),
      R"({"name":"greet","title":"","description":"","arguments":null,"server_name":"","namespace":""})");
  Resource r;
  r.URI = "file:///a";
  EXPECT_EQ(
      Marshal(ToJson(r)),
      R"({"uri":"file:///a","name":"","title":"","description":"","mime_type":"","namespace":"","server_name":""})");
}

TEST(Items, ResourceTemplatesRoundTripAndListAsMCPNamesThem) {
  const char* stored =
      R"({"uri_template":"demo://text/{id}","name":"text","title":"Text","description":"by id",)"
      R"("mime_type":"text/plain","annotations":{"audience":["user"]},"namespace":"srv",)"
      R"("server_name":"srv"})";
  ResourceTemplate t;
  ASSERT_FALSE(FromJson(Parse(stored), t));
  EXPECT_EQ(Marshal(ToJson(t)), stored);
  std::string entry;
  AppendMCPEntry(t, entry);
  EXPECT_EQ(entry,
            R"({"annotations":{"audience":["user"]},"description":"by id","mimeType":"text/plain",)"
            R"("name":"text","title":"Text","uriTemplate":"demo://text/{id}"})");
  // Optional MCP members are left out when empty; name and uriTemplate never are.
  ResourceTemplate bare;
  // AppendMCPEntry adds to the string it is given, so the previous entry has to go first.
  entry.clear();
  AppendMCPEntry(bare, entry);
  EXPECT_EQ(entry, R"({"name":"","uriTemplate":""})");
  EXPECT_EQ(Marshal(ToJson(bare)),
            R"({"uri_template":"","name":"","title":"","description":"","mime_type":"",)"
            R"("namespace":"","server_name":""})");
  EXPECT_TRUE(FromJson(Parse(R"({"uri_template":["x"]})"), bare));
}

TEST(Items, ListAnswersDistinguishNullFromEmpty) {
  ToolsListResponse none;
  EXPECT_EQ(Marshal(ToJson(none)), R"({"tools":null,"total":0})");
  ToolsListResponse empty;
  // Engaging the optional with no elements turns null into [].
  empty.Tools.emplace();
  EXPECT_EQ(Marshal(ToJson(empty)), R"({"tools":[],"total":0})");
  ToolsListResponse parsed;
  // The input has no "total", and reading it still succeeds.
  ASSERT_FALSE(
      FromJson(Parse(R"({"tools":[{"name":"a","inputSchema":{"type":"object"}}]})"), parsed));
  ASSERT_TRUE(parsed.Tools);
  EXPECT_EQ(Marshal(*(*parsed.Tools)[0].InputSchema), R"({"type":"object"})");
}

TEST(Preferences, MapIsSortedAndTyped) {
  UserServerPreferences p;
  // Inserted z before a, so the expected a, z order shows that output follows the keys.
  p.DisabledServers["z"] = true;
  p.DisabledServers["a"] = true;
  EXPECT_EQ(Marshal(ToJson(p)), R"({"disabled_servers":{"a":true,"z":true}})");
  UserServerPreferences q;
  EXPECT_FALSE(FromJson(Parse(R"({"disabled_servers":null})"), q));
  EXPECT_TRUE(q.DisabledServers.empty());
  EXPECT_TRUE(FromJson(Parse(R"({"disabled_servers":{"a":"yes"}})"), q));
}

}  // namespace
}  // namespace quorvex::proxy::model
