#include "proxy/model/uri_template.hpp"

#include <gtest/gtest.h>

namespace quorvex::proxy::model {
namespace {

TEST(MatchesURITemplate, Table) {
  struct Case {
    const char* uriTemplate;
    const char* uri;
    bool want;
  } cases[] = {
      // Literal text stands for itself, every byte of it.
      {"demo://static/readme", "demo://static/readme", true},
      {"demo://static/readme", "demo://static/readme2", false},
      {"demo://static/readme", "DEMO://static/readme", false},
      {"", "", true},
      {"", "x", false},
      // A variable takes a value without reserved characters.
      {"demo://resource/dynamic/text/{resourceId}", "demo://resource/dynamic/text/42", true},
      {"demo://resource/dynamic/text/{resourceId}", "demo://resource/dynamic/blob/42", false},
      {"demo://text/{id}", "demo://text/a-b.c_d~e", true},
      {"demo://text/{id}", "demo://text/a%2Fb", true},
      {"demo://text/{id}", "demo://text/a/b", false},
      {"demo://text/{id}", "demo://text/a?b", false},
      {"demo://text/{id}", "demo://text/a#b", false},
      {"demo://text/{id}", "demo://text/a,b", false},
      {"demo://text/{id}", "demo://text/a=b", false},
      // An empty value expands to nothing.
      {"demo://text/{id}", "demo://text/", true},
      {"demo://text/{id}/raw", "demo://text//raw", true},
      // Literal text after a variable, and several variables.
      {"file:///{dir}/{name}.txt", "file:///docs/readme.txt", true},
      {"file:///{dir}/{name}.txt", "file:///docs/readme.md", false},
      {"file:///{dir}/{name}.txt", "file:///docs/sub/readme.txt", false},
      {"repo://{owner}/{repo}/issues/{number}", "repo://acme/proxy/issues/20", true},
      {"repo://{owner}/{repo}/issues/{number}", "repo://acme/proxy/pulls/20", false},
      // Adjacent variables and a variable before a literal that could also be its value.
      {"x://{a}{b}", "x://ab", true},
      {"x://{a}.{b}", "x://a.b.c", true},
      {"x://{a}.json", "x://a.b.json", true},
      {"x://{a}.json", "x://a.json.txt", false},
      // Variable names as RFC 6570 allows them.
      {"x://{a.b}", "x://v", true},
      {"x://{a_1}", "x://v", true},
      {"x://{%41}", "x://v", true},
      // Anything but a level-1 expression matches nothing.
      {"file:///{+path}", "file:///a", false},
      {"file:///{+path}", "file:///a/b", false},
      {"x://{/a}", "x:///v", false},
      {"x://{#a}", "x://#v", false},
      {"x://{?q}", "x://?q=v", false},
      {"x://{a,b}", "x://v,w", false},
      {"x://{a*}", "x://v", false},
      {"x://{a:3}", "x://abc", false},
      {"x://{}", "x://", false},
      {"x://{.a}", "x://.v", false},
      {"x://{a.}", "x://v", false},
      {"x://{a..b}", "x://v", false},
      {"x://{%4}", "x://v", false},
      {"x://{a", "x://{a", false},
      {"x://a}", "x://a}", false},
      {"x://{a}}", "x://v}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesURITemplate(c.uriTemplate, c.uri), c.want)
        << "template " << c.uriTemplate << ", uri " << c.uri;
  }
}

// Many variables against a long URI that almost matches: every way of splitting it is covered
// without trying each one in turn.
TEST(MatchesURITemplate, LongURIsAgainstManyVariables) {
  std::string uriTemplate = "x://";
  for (int i = 0; i < 50; ++i) uriTemplate += "{v" + std::to_string(i) + "}";
  uriTemplate += "/end";
  const std::string uri = "x://" + std::string(100000, 'a');
  EXPECT_FALSE(MatchesURITemplate(uriTemplate, uri));
  EXPECT_TRUE(MatchesURITemplate(uriTemplate, uri + "/end"));
}

}  // namespace
}  // namespace quorvex::proxy::model
