// The API document and its documentation page, served by the HTTP front on loopback: the
// document's content, its validation against the Swagger 2.0 schema (the pinned validator of
// tests/swagger on Node.js), the page's files and the page as headless Chromium renders it.
#include "proxy/handler/swagger.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <regex>
#include <set>

#include "common/middleware/auth.hpp"
#include "proxy/handler/server.hpp"
#include "support/http_server_test_client.hpp"
#include "support/http_server_test_server.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace quorvex::proxy::handler {
namespace {

using namespace std::chrono_literals;

// Runs the complete router of a `Handler` on loopback, with its log captured. The resource URL is
// the one setting the tests vary, since the host in the API document is taken from it.
struct DocsFront {
  std::shared_ptr<testing::CapturingSink> sink = std::make_shared<testing::CapturingSink>();
  common::logger::Logger log = testing::CaptureLogger(sink);
  Handler h;
  std::unique_ptr<testing::TestHTTPServer> server;

  explicit DocsFront(std::string resourceURL) {
    h.Logger = log;
    // 1 << 20 is 1,048,576 requests, far more than a test sends, so that rate limiting does not
    // mix 429 answers into the results.
    h.ServerConfig.RateLimit.RequestsPerMinute = 1 << 20;
    h.ServerConfig.RateLimit.BurstSize = 1 << 20;
    config::AuthConfig auth;
    auth.ResourceURL = std::move(resourceURL);
    auto authConfig = common::middleware::DefaultAuthConfig();
    authConfig.Logger = log;
    // The transport is in place before the server is made, because making the server sets up the
    // routes from `h`.
    h.transport = std::make_unique<Transport>(log, h.ServerConfig,
                                              common::middleware::AuthMiddleware(authConfig), auth);
    server = std::make_unique<testing::TestHTTPServer>(
        [this](common::http::Router& r) { h.SetupRouter(r); });
  }
  ~DocsFront() {
    // Stopping comes first so that no request is still using the transport when it is released;
    // the server object, and the pool with it, exists until the members are destroyed afterwards.
    server->Stop(1s);
    h.transport.reset();
  }

  // A request without an answer gives a default response, so the caller's comparison fails instead
  // of a null being dereferenced.
  struct testing::RawResponse Get(const std::string& path) {
    testing::RawHttpClient c(server->Port());
    EXPECT_TRUE(c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto r = c.Read();
    return r ? *r : (struct testing::RawResponse){};
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server->Port()) + path;
  }
};

boost::json::object Document(DocsFront& f) {
  auto r = f.Get("/swagger/doc.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // Parsing throws on a body that is not JSON, and `as_object` on one that is not an object, so a
  // broken document ends the test here.
  return boost::json::parse(r.body).as_object();
}

TEST(SwaggerDocument, DescribesTheThirteenOperations) {
  // The port and the path are in the URL to show which part becomes the host:
  // `proxy.example.com:8443` stays and `/mcp` goes.
  DocsFront f("https://proxy.example.com:8443/mcp");
  auto doc = Document(f);
  EXPECT_EQ(doc.at("swagger"), "2.0");
  const auto& info = doc.at("info").as_object();
  EXPECT_EQ(info.at("title"), "Quorvex Proxy Service API");
  EXPECT_EQ(info.at("description"), "API for MCP protocol proxy and user management");
  EXPECT_EQ(info.at("version"), "1.0.0");
  EXPECT_FALSE(info.contains("contact"));
  EXPECT_FALSE(info.contains("license"));
  EXPECT_EQ(doc.at("basePath"), "/");
  EXPECT_EQ(doc.at("host"), "proxy.example.com:8443");
  EXPECT_FALSE(doc.contains("schemes"));

  // A new route in the API document needs a row here, and the counts of 13 in the validator and
  // Chromium tests have to follow.
  struct Op {
    const char* path;
    const char* method;
    const char* tag;
    const char* summary;
    const char* body;  // name of the body parameter, if any
  } want[] = {
      {"/.well-known/oauth-protected-resource", "get", "oauth", "OAuth protected resource metadata",
       nullptr},
      {"/.well-known/oauth-protected-resource/mcp", "get", "oauth",
       "OAuth protected resource metadata", nullptr},
      {"/health", "get", "health", "Health check", nullptr},
      {"/v1/user/profile", "get", "user", "Get user profile", nullptr},
      {"/v1/user/tools", "get", "user", "Get user tools", nullptr},
      {"/v1/user/prompts", "get", "user", "Get user prompts", nullptr},
      {"/v1/user/resources", "get", "user", "Get user resources", nullptr},
      {"/v1/user/servers", "get", "user", "Get user servers", nullptr},
      {"/v1/user/secrets/{serverId}", "get", "user", "Get user secrets for a server", nullptr},
      {"/v1/user/secrets/{serverId}", "post", "user", "Store user secrets for a server", "secrets"},
      {"/v1/user/servers/{serverId}/enabled", "put", "user", "Toggle server enabled state",
       "enabled"},
      {"/v1/user/servers/{serverId}/adapters", "get", "user", "Get preferred adapters for a server",
       nullptr},
      {"/v1/user/servers/{serverId}/adapters", "post", "user",
       "Set preferred adapters for a server", "adapters"},
  };
  const auto& paths = doc.at("paths").as_object();
  std::size_t operations = 0;
  // Adds up the methods of each path, so `/v1/user/secrets/{serverId}` with get and post counts as
  // 2. Comparing the sum with the table catches an operation that the table lacks, which the loop
  // below would not notice.
  for (const auto& [path, item] : paths) operations += item.as_object().size();
  EXPECT_EQ(operations, std::size(want));
  for (const auto& w : want) {
    SCOPED_TRACE(std::string(w.method) + " " + w.path);
    const auto* item = paths.if_contains(w.path);
    // Asserted, because the pointer is dereferenced next.
    ASSERT_TRUE(item);
    const auto* op = item->as_object().if_contains(w.method);
    ASSERT_TRUE(op);
    const auto& o = op->as_object();
    EXPECT_EQ(o.at("tags").as_array(), boost::json::array{w.tag});
    EXPECT_EQ(o.at("summary"), w.summary);
    EXPECT_TRUE(o.at("responses").as_object().contains("200"));
    bool user = std::string_view(w.path).starts_with("/v1/user/");
    // Checked in both directions: user routes have to ask for the bearer token, and the public
    // ones must not claim to need it.
    EXPECT_EQ(o.contains("security"), user);
    if (user) {
      EXPECT_EQ(o.at("security"), boost::json::parse(R"([{"BearerAuth":[]}])"));
      EXPECT_TRUE(o.at("responses").as_object().contains("401"));
    }
    std::set<std::string> params;
    if (const auto* ps = o.if_contains("parameters")) {
      for (const auto& p : ps->as_array()) {
        const auto& po = p.as_object();
        params.insert(std::string(po.at("name").as_string()));
        if (po.at("in") == "path") EXPECT_EQ(po.at("description"), "Server ID");
        if (po.at("in") == "body") {
          const auto& schema = po.at("schema").as_object();
          // A body's schema is either written in place or refers to a definition. For
          // `#/definitions/SecretRequest` the 14 characters of the prefix are cut off and
          // `SecretRequest` is looked up, so that both forms can be checked as an object.
          const auto* ref = schema.if_contains("$ref");
          const auto& resolved =
              ref ? doc.at("definitions")
                        .at(std::string(ref->as_string())
                                .substr(std::string_view("#/definitions/").size()))
                        .as_object()
                  : schema;
          EXPECT_EQ(resolved.at("type"), "object");
          EXPECT_EQ(po.at("name"), w.body);
        }
      }
    }
    // The path and the declared parameters have to agree: `serverId` is declared exactly where the
    // path contains `{serverId}`.
    EXPECT_EQ(params.contains("serverId"),
              std::string_view(w.path).find("{serverId}") != std::string_view::npos);
    // For a row without a body the name "-" is looked up, which no parameter is expected to have,
    // so both sides are false.
    EXPECT_EQ(params.contains(w.body ? w.body : "-"), w.body != nullptr);
  }
  EXPECT_EQ(paths.at("/health").at("get").at("produces"), boost::json::array{"text/plain"});
  // The secrets a store takes, as the handler reads them: {"secrets": [{"key", "value", "type"}]}.
  const auto& definitions = doc.at("definitions").as_object();
  // Index 1 is the body, since `serverId` comes first in the list.
  EXPECT_EQ(paths.at("/v1/user/secrets/{serverId}").at("post").at("parameters").at(1).at("schema"),
            boost::json::parse(R"({"$ref":"#/definitions/SecretRequest"})"));
  const auto& request = definitions.at("SecretRequest").as_object();
  EXPECT_EQ(request.at("required"), boost::json::array{"secrets"});
  EXPECT_EQ(request.at("properties").at("secrets").at("type"), "array");
  EXPECT_EQ(request.at("properties").at("secrets").at("items"),
            boost::json::parse(R"({"$ref":"#/definitions/SecretValue"})"));
  const auto& value = definitions.at("SecretValue").at("properties").as_object();
  // The exact size keeps out a member that the loop below does not name.
  EXPECT_EQ(value.size(), 3u);
  for (const char* member : {"key", "value", "type"}) {
    EXPECT_EQ(value.at(member).at("type"), "string") << member;
  }
  const auto& bearer = doc.at("securityDefinitions").at("BearerAuth").as_object();
  EXPECT_EQ(bearer.at("type"), "apiKey");
  EXPECT_EQ(bearer.at("in"), "header");
  EXPECT_EQ(bearer.at("name"), "Authorization");
  EXPECT_EQ(bearer.at("description"), "JWT Bearer token for user authentication (Bearer {token})");
}

TEST(SwaggerDocument, HostIsLeftOutWithoutAPublicURL) {
  // Without a resource URL the key is absent altogether; an empty host would be a wrong statement
  // about where the API lives.
  DocsFront f("");
  EXPECT_FALSE(Document(f).contains("host"));
  // The port is part of the host while the scheme and the path are not. Text that is no URL gives
  // an empty string, not an error.
  EXPECT_EQ(PublicHost("http://127.0.0.1:8080/mcp"), "127.0.0.1:8080");
  EXPECT_EQ(PublicHost("not a url"), "");
}

// Runs the pinned Swagger 2.0 validator on `doc`; its exit status and output.
std::pair<int, std::string> Validate(const std::string& doc) {
  auto dir = testing::MakeTempDir();
  auto file = dir + "/doc.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the validator opens it.
  std::ofstream(file) << doc;
  testing::ChildProcess node(
      {.args = {"/usr/bin/env", "node",
                std::string(QUORVEX_SOURCE_DIR) + "/tests/swagger/validate.mjs", file}});
  auto status = node.Wait(60s);
  // -1 stands for a validator that gave no exit status within 60 s. It equals neither the 0 nor
  // the 1 expected below, so a hang fails both kinds of check.
  return {status.value_or(-1), node.Stdout() + node.Stderr()};
}

TEST(SwaggerDocument, PassesTheSwagger20SchemaValidation) {
  DocsFront f("https://proxy.example.com/mcp");
  // The served text is validated as it is, without parsing and writing it again first.
  auto served = f.Get("/swagger/doc.json").body;
  auto [status, output] = Validate(served);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("valid Swagger 2.0 document \"Quorvex Proxy Service API\": 13 operations"),
            std::string::npos)
      << output;

  // The validator does catch faults: a host with a path, and a path parameter left undeclared.
  auto badHost = boost::json::parse(served).as_object();
  // Each fault is put into a freshly parsed copy, so that every failing run has one cause.
  badHost["host"] = "proxy.example.com/api";
  EXPECT_EQ(Validate(boost::json::serialize(badHost)).first, 1);
  auto undeclared = boost::json::parse(served).as_object();
  // Removes the declaration of `serverId` while the path still contains `{serverId}`.
  undeclared["paths"]
      .as_object()["/v1/user/secrets/{serverId}"]
      .as_object()["get"]
      .as_object()
      .erase("parameters");
  EXPECT_EQ(Validate(boost::json::serialize(undeclared)).first, 1);
}

TEST(SwaggerPage, FilesAreServedOfflineUnderTheDocumentationPolicy) {
  DocsFront f("https://proxy.example.com/mcp");
  auto root = f.Get("/swagger/");
  EXPECT_EQ(root.status, 301);
  // The target is relative: from `/swagger/` a browser goes to `/swagger/index.html`, whatever
  // host or port it used.
  EXPECT_EQ(root.headers.Get("Location"), "index.html");

  // Each row has a fragment that only the right content would contain; for the icon it is the
  // letters found in a PNG file's signature. The last row covers a name that does not exist below
  // the same route.
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* contains;
  } cases[] = {
      {"/swagger/index.html", 200, "text/html; charset=utf-8", "swagger-initializer.js"},
      {"/swagger/swagger-initializer.js", 200, "application/javascript", "url: \"./doc.json\""},
      {"/swagger/swagger-ui-bundle.js", 200, "application/javascript", "SwaggerUIBundle"},
      {"/swagger/swagger-ui-standalone-preset.js", 200, "application/javascript",
       "SwaggerUIStandalonePreset"},
      {"/swagger/swagger-ui.css", 200, "text/css; charset=utf-8", ".swagger-ui"},
      {"/swagger/favicon-32x32.png", 200, "image/png", "PNG"},
      {"/swagger/missing.js", 404, "text/plain; charset=utf-8", "404 page not found"},
  };
  for (const auto& c : cases) {
    auto r = f.Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.headers.Get("Content-Type"), c.type) << c.path;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.path;
    // The policy is checked for the 404 as well, so it has to be set for the whole route and not
    // just when a file is found. Inline scripts are permitted by it, but none from another origin.
    EXPECT_NE(r.headers.Get("Content-Security-Policy").find("script-src 'self' 'unsafe-inline'"),
              std::string_view::npos)
        << c.path;
  }
  // The route is "/swagger/*any": the bare path is not part of it.
  EXPECT_EQ(f.Get("/swagger").status, 404);
  // Nothing on the page refers to another host.
  for (const char* asset : {"/swagger/index.html", "/swagger/swagger-initializer.js"}) {
    // Searching for "://" finds an absolute address of any scheme, so the page also works without
    // access to the internet.
    EXPECT_EQ(f.Get(asset).body.find("://"), std::string::npos) << asset;
  }
}

// The page's files are 2.2 MB a load: asked again with the tag a browser kept, they are
// answered 304 without the bytes.
TEST(SwaggerPage, FilesAreRevalidatedByTheirTags) {
  DocsFront f("https://proxy.example.com/mcp");
  auto get = [&](const std::string& path,
                 const std::string& ifNoneMatch) -> struct testing::RawResponse {
    testing::RawHttpClient c(f.server->Port());
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    // An empty tag leaves the header out, which makes the request a first visit.
    if (!ifNoneMatch.empty()) req += "If-None-Match: " + ifNoneMatch + "\r\n";
    EXPECT_TRUE(c.Send(req + "\r\n"));
    auto r = c.Read();
    if (r) return *r;
    return {};
  };
  for (const char* path : {"/swagger/index.html", "/swagger/swagger-ui-bundle.js",
                           "/swagger/swagger-ui.css", "/swagger/doc.json"}) {
    SCOPED_TRACE(path);
    auto first = get(path, "");
    ASSERT_EQ(first.status, 200);
    const std::string tag(first.headers.Get("ETag"));
    // Two characters would be just the pair of quotes, so three is the least that has something
    // between them.
    ASSERT_GE(tag.size(), 3u);
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    // `no-cache` lets a browser keep the file but makes it ask before each use, and that question
    // is what the tag answers.
    EXPECT_EQ(first.headers.Get("Cache-Control"), "no-cache");

    // The header is compared weakly and as a list: the tag matches with `W/` in front of it and
    // also when it follows another one. Only a header without the current tag brings the file
    // again.
    struct Case {
      std::string ifNoneMatch;
      int status;
    } cases[] = {
        {tag, 304},
        {"W/" + tag, 304},
        {"\"other\", " + tag, 304},
        {"\"other\"", 200},
    };
    for (const auto& c : cases) {
      auto r = get(path, c.ifNoneMatch);
      EXPECT_EQ(r.status, c.status) << c.ifNoneMatch;
      // The tag is sent with the 304 too, so the browser can go on using it for the next question.
      EXPECT_EQ(r.headers.Get("ETag"), tag) << c.ifNoneMatch;
      EXPECT_EQ(r.body.size(), c.status == 304 ? 0u : first.body.size()) << c.ifNoneMatch;
    }
  }
  // Each file has a tag of its own.
  EXPECT_NE(get("/swagger/index.html", "").headers.Get("ETag"),
            get("/swagger/swagger-ui.css", "").headers.Get("ETag"));
}

TEST(SwaggerPage, HeadlessChromiumRendersTheThirteenOperations) {
  // An empty resource URL leaves the host out of the document, so this also covers the page
  // without a public address.
  DocsFront f("");
  auto profile = testing::MakeTempDir();
  // Each run gets a fresh profile, so nothing cached earlier can stand in for a file the front
  // fails to serve. The page draws itself by script: the virtual time budget, 15000 ms, lets those
  // scripts run before `--dump-dom` prints the resulting page to standard output.
  testing::ChildProcess chromium(
      {.args = {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                "--virtual-time-budget=15000", "--dump-dom", f.URL("/swagger/index.html")}});
  auto status = chromium.Wait(120s);
  // If Chromium has not finished after 120 s there is no status, which does not equal 0 either, so
  // the test stops here with its error output.
  ASSERT_EQ(status, 0) << chromium.Stderr();
  auto dom = chromium.Stdout();
  // Each operation renders as one block whose id names its tag, method and path.
  std::regex block(R"re(id="operations-(\w+)-([\w{}%-]+)")re");
  // The first group is the tag and the second the method and path: `operations-health-get_health`
  // is kept as `health/get_health`. The heading of a tag has an id of the form
  // `operations-tag-health`, whose first group is `tag`, and is skipped. A set counts an id once
  // even if it occurs again in the page.
  std::set<std::string> operations;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), block); it != std::sregex_iterator();
       ++it) {
    if ((*it)[1] == "tag") continue;  // the section of a tag
    operations.insert((*it)[1].str() + "/" + (*it)[2].str());
  }
  // The start of the page is printed on failure, since a page that did not render has no blocks to
  // name.
  EXPECT_EQ(operations.size(), 13u) << dom.substr(0, 4000);
  EXPECT_TRUE(operations.contains("health/get_health")) << dom.substr(0, 2000);
  EXPECT_NE(dom.find("Quorvex Proxy Service API"), std::string::npos);
  EXPECT_NE(dom.find("Store user secrets for a server"), std::string::npos);
  // The page asked for nothing but its own files.
  EXPECT_EQ(chromium.Stderr().find("net::ERR"), std::string::npos) << chromium.Stderr();
}

}  // namespace
}  // namespace quorvex::proxy::handler
