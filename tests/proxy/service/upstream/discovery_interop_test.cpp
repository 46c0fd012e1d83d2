// Item discovery against the official TypeScript SDK's reference MCP server, as users run it:
// a peer that refuses what our own demo servers accept (an `initialize` whose id a JavaScript
// number cannot hold exactly was answered 400 "Parse error: Invalid JSON-RPC message").
#include <gmock/gmock.h>

#include "discovery_test_fixture.hpp"
#include "support/mcp_peers.hpp"

namespace quorvex::proxy::service::testing {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;

using ReferenceServerDiscoveryTest = DiscoveryTest;

// Runs the four refreshes against one stored server and reads the lists back from the cache, the
// way the rest of the proxy gets them.
TEST_F(ReferenceServerDiscoveryTest, ListsToolsPromptsResourcesAndResourceTemplates) {
  quorvex::testing::ReferenceMCPServer everything;
  StoreServers({Upstream("everything", {everything.URL()})});

  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await items_->RefreshTools(bg_));
    CO_ASSERT_NO_ERROR(co_await items_->RefreshPrompts(bg_));
    CO_ASSERT_NO_ERROR(co_await items_->RefreshResources(bg_));
    CO_ASSERT_NO_ERROR(co_await items_->RefreshResourceTemplates(bg_));
  });
  // This check carries the test. A refresh reports success even when a server could not be listed
  // and just logs a warning, so the absence of errors above proves little.
  EXPECT_THAT(Problems(), IsEmpty());

  auto tools = CachedTools();
  // The peer's tool list is not ours to fix, so a single known tool is looked for and not the
  // whole list.
  EXPECT_THAT(ToolNames(tools, "everything"), Contains("echo"));
  for (const auto& t : tools) {
    if (t.Name != "echo") continue;
    ASSERT_TRUE(t.InputSchema && t.InputSchema->is_object());
    EXPECT_TRUE(t.InputSchema->as_object().contains("properties"));
  }

  // An absent cache entry is read as an empty list, which makes the expectation below fail with a
  // readable message.
  auto prompts = Run([&]() { return cache_->Prompts(bg_); }).value_or(std::vector<model::Prompt>{});
  std::vector<std::string> promptNames;
  for (const auto& p : prompts) promptNames.push_back(p.Name);
  EXPECT_THAT(promptNames, Contains("simple-prompt"));

  auto resources =
      Run([&]() { return cache_->Resources(bg_); }).value_or(std::vector<model::Resource>{});
  std::vector<std::string> seen;
  // URI and MIME type are joined so that both must belong to the same resource.
  for (const auto& r : resources) seen.push_back(r.URI + " " + r.MimeType);
  EXPECT_THAT(seen, Contains("demo://resource/static/document/architecture.md text/markdown"));

  auto templates = Run([&]() {
                     return cache_->ResourceTemplates(bg_);
                   }).value_or(std::vector<model::ResourceTemplate>{});
  std::vector<std::string> uriTemplates;
  for (const auto& t : templates) {
    EXPECT_EQ(t.ServerName, "everything");
    // The description must survive the trip through the cache for each template, whatever its text
    // is.
    EXPECT_FALSE(t.Description.empty()) << t.URITemplate;
    uriTemplates.push_back(t.URITemplate + " " + t.MimeType);
  }
  // Here the full set is compared, so a template that is lost, doubled or added fails the test.
  EXPECT_THAT(uriTemplates,
              ::testing::UnorderedElementsAre(
                  "demo://resource/dynamic/text/{resourceId} text/plain",
                  "demo://resource/dynamic/blob/{resourceId} application/octet-stream"));
}

}  // namespace
}  // namespace quorvex::proxy::service::testing
