// The road of a forwarded call over a registry view built by hand: the owner of the named item,
// the caller's groups and switches, and the instance a session keeps reaching.
#include "proxy/handler/call_route.hpp"

#include <gmock/gmock.h>

#include <boost/json/parse.hpp>

namespace quorvex::proxy::handler {
namespace {

using Refusal = CallRoute::Refusal;

// Builds the kind of snapshot the registry view holds from a plain list. The key is a pointer to
// member, so one helper can index tools and prompts by Name, resources by URI and templates by
// URITemplate.
template <class T>
std::shared_ptr<const service::ItemSnapshot<T>> Snapshot(std::vector<T> items,
                                                         std::string T::*key) {
  auto s = std::make_shared<service::ItemSnapshot<T>>();
  s->Found = true;
  // try_emplace leaves an existing entry alone, so when two items share a key the index keeps the
  // position of the earlier one. The keys are read here, before the list is moved from below.
  for (std::size_t i = 0; i < items.size(); ++i) s->First.try_emplace(items[i].*key, i);
  s->Items = std::move(items);
  return s;
}

// Leaving out the groups gives a server that a caller with no groups can still reach, as the owner
// test relies on.
model::ServerStartedEvent Server(std::string id, std::string name,
                                 std::vector<std::string> groups = {}) {
  model::ServerStartedEvent s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Groups = std::move(groups);
  return s;
}

// Shared: tool "search" and prompt "brief" on "alpha", resource "docs://a" and template
// "files://{path}" on "beta", tool "audit" on "gamma" (group "ops"). The user's own: tool
// "search" (shadowed by the shared one) and prompt "brief" (shadowing the shared one) on "mine",
// template "files://{path}" (after the shared one) on "mine".
service::RegistryView View() {
  service::RegistryView v;
  auto servers = std::make_shared<service::ServerSnapshot>();
  servers->Found = true;
  // Only "gamma" carries a group. No server is called "gone", which leaves the tool "orphan" below
  // with an owner that cannot be looked up.
  servers->Servers = {Server("a1", "alpha"), Server("b1", "beta"), Server("g1", "gamma", {"ops"}),
                      Server("m1", "mine")};
  // ByName stores positions in Servers, for example "gamma" gives 2, so the list must be complete
  // and in its final order before this loop runs.
  for (std::size_t i = 0; i < servers->Servers.size(); ++i) {
    servers->ByName.emplace(servers->Servers[i].Name, i);
  }
  v.Servers = servers;
  v.Tools = Snapshot<model::Tool>({{.Name = "search", .ServerName = "alpha"},
                                   {.Name = "audit", .ServerName = "gamma"},
                                   {.Name = "orphan", .ServerName = "gone"}},
                                  &model::Tool::Name);
  v.Prompts =
      Snapshot<model::Prompt>({{.Name = "brief", .ServerName = "alpha"}}, &model::Prompt::Name);
  v.Resources =
      Snapshot<model::Resource>({{.URI = "docs://a", .ServerName = "beta"}}, &model::Resource::URI);
  v.ResourceTemplates =
      Snapshot<model::ResourceTemplate>({{.URITemplate = "files://{path}", .ServerName = "beta"}},
                                        &model::ResourceTemplate::URITemplate);
  // The user's own items are plain vectors with no key index, unlike the shared snapshots above.
  v.UserTools = std::vector<model::Tool>{{.Name = "search", .ServerName = "mine"},
                                         {.Name = "own", .ServerName = "mine"}};
  v.UserPrompts = std::vector<model::Prompt>{{.Name = "brief", .ServerName = "mine"}};
  v.UserResourceTemplates =
      std::vector<model::ResourceTemplate>{{.URITemplate = "files://{path}", .ServerName = "mine"},
                                           {.URITemplate = "mine://{id}", .ServerName = "mine"}};
  return v;
}

// The params text must be valid JSON, because parse throws otherwise. A wrong shape, such as an
// array or a numeric name, still parses and reaches the router as it is.
common::protocol::Request Call(std::string method, std::string_view params) {
  common::protocol::Request r;
  r.JSONRPC = "2.0";
  r.ID = boost::json::value(1);
  r.Method = std::move(method);
  r.Params = boost::json::parse(params);
  return r;
}

TEST(CallRouteTest, FindsTheOwnerOfTheNamedItem) {
  struct Case {
    std::string method, params, owner;
  } cases[] = {
      {"tools/call", R"({"name":"search"})", "alpha"},  // shared before the user's own
      {"tools/call", R"({"name":"own"})", "mine"},
      {"prompts/get", R"({"name":"brief"})", "mine"},  // the user's own before shared
      {"resources/read", R"({"uri":"docs://a"})", "beta"},
      {"resources/read", R"({"uri":"files://readme"})", "beta"},  // a template, shared first
      {"resources/read", R"({"uri":"mine://7"})", "mine"},
      {"resources/subscribe", R"({"uri":"docs://a"})", "beta"},
      {"completion/complete", R"({"ref":{"type":"ref/prompt","name":"brief"}})", "mine"},
      {"completion/complete", R"({"ref":{"type":"ref/resource","uri":"files://{path}"}})", "beta"},
      {"completion/complete", R"({"ref":{"type":"ref/resource","uri":"docs://a"}})", "beta"},
  };
  const auto view = View();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    // The caller has no groups here, which is enough because no case expects "gamma".
    auto route = RouteCall(Call(c.method, c.params), view, {});
    EXPECT_EQ(route.Refused, Refusal::None);
    EXPECT_EQ(route.Name, c.owner);
    // ASSERT leaves the test on a null server, so the next line never dereferences it; the
    // remaining cases are then skipped.
    ASSERT_NE(route.Server, nullptr);
    EXPECT_EQ(route.Server->Name, c.owner);
    EXPECT_TRUE(route.Malformed.empty());
  }
}

// Refused and Malformed are checked separately: a tools/call with a numeric name is NoOwner with
// Malformed empty, while a prompts/get with no name is NoOwner with Malformed filled. Name still
// carries the owner when the refusal comes after one was found, as with "gone" and "gamma".
TEST(CallRouteTest, RefusesWhatTheCallerMayNotReach) {
  struct Case {
    std::string method, params;
    std::vector<std::string> groups;
    bool audit_disabled;
    Refusal refused;
    std::string name;
    bool malformed;
  } cases[] = {
      {"tools/call", R"({"name":"nobody"})", {}, false, Refusal::NoOwner, "", false},
      {"tools/call", R"({"name":7})", {}, false, Refusal::NoOwner, "", false},
      {"tools/call", R"([])", {}, false, Refusal::NoOwner, "", false},
      {"prompts/get", R"({})", {}, false, Refusal::NoOwner, "", true},
      {"resources/read", R"({"uri":""})", {}, false, Refusal::NoOwner, "", true},
      {"completion/complete",
       R"({"ref":{"type":"ref/other"}})",
       {},
       false,
       Refusal::NoOwner,
       "",
       true},
      {"tools/call", R"({"name":"orphan"})", {}, false, Refusal::NotCached, "gone", false},
      {"tools/call", R"({"name":"audit"})", {"dev"}, false, Refusal::GroupDenied, "gamma", false},
      {"tools/call", R"({"name":"audit"})", {"dev", "ops"}, false, Refusal::None, "gamma", false},
      {"tools/call", R"({"name":"audit"})", {"ops"}, true, Refusal::Disabled, "gamma", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    // Each case gets a fresh view, so the preference set for one cannot leak into the next.
    auto view = View();
    // The switch is keyed by the server's ID "g1", not its name "gamma". That case's caller is in
    // "ops", so the group check cannot be what refuses it.
    if (c.audit_disabled) view.Preferences = model::UserServerPreferences{{{"g1", true}}};
    auto route = RouteCall(Call(c.method, c.params), view, c.groups);
    EXPECT_EQ(route.Refused, c.refused);
    EXPECT_EQ(route.Name, c.name);
    // A refused route carries no server, even for GroupDenied and Disabled, where "gamma" is
    // present in the view.
    EXPECT_EQ(route.Server != nullptr, c.refused == Refusal::None);
    EXPECT_EQ(!route.Malformed.empty(), c.malformed);
  }
}

// With a single instance the session does not affect the choice, so the first three checks cover
// only the path: "/mcp" is appended when the URL does not already end with it, and an existing
// ending is left untouched.
TEST(CallRouteTest, ASessionKeepsItsInstance) {
  EXPECT_EQ(InstanceURL("s", {"http://a:1/mcp"}), "http://a:1/mcp");
  EXPECT_EQ(InstanceURL("s", {"http://a:1"}), "http://a:1/mcp");
  EXPECT_EQ(InstanceURL("s", {"http://a:1/mcp/mcp"}), "http://a:1/mcp/mcp");

  // A hash over the code points (an invalid byte counts as U+FFFD): every process, of every
  // version, sends a session to the same instance.
  const std::vector<std::string> three{"http://a", "http://b", "http://c"};
  // The expected hosts are fixed results, so a change to the hash or to the order of the list
  // shows up here as sessions moving to another instance.
  EXPECT_EQ(InstanceURL("s-1", three), "http://c/mcp");
  EXPECT_EQ(InstanceURL("s-2", three), "http://a/mcp");
  // The last two bytes are the UTF-8 form of one character, so this session counts as four code
  // points, not five bytes.
  EXPECT_EQ(InstanceURL("caf\xc3\xa9", three), "http://a/mcp");
  EXPECT_EQ(InstanceURL("\xff\xfe", three), "http://c/mcp");
}

}  // namespace
}  // namespace quorvex::proxy::handler
