// The handler chain: filter order, Next() and Abort(), the 404 chain, and the answer helpers of
// RequestContext.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include "common/http/router.hpp"
#include "support/http_server_test_server.hpp"
#include "support/run_sync.hpp"

namespace quorvex::common::http {
namespace {

using testing::ServeDirect;
using Trace = std::vector<std::string>;

// A filter that records its name before and after the rest of the chain.
HandlerFunc Around(Trace* trace, std::string name) {
  // The lambda is a coroutine, so its body reads trace and name through the closure object, not
  // through copies in the coroutine frame. The stored HandlerFunc must therefore outlive the run
  // of the chain; the router in these tests is a local that outlives the dispatch.
  return [trace, name](RequestContext& c) -> asio::awaitable<void> {
    trace->push_back(name + ">");
    co_await c.Next();
    // IsAborted is read after the rest of the chain has returned, so the suffix shows an abort
    // made anywhere further down, even one made after that handler's own Next.
    trace->push_back(name + "<" + (c.IsAborted() ? "(aborted)" : ""));
  };
}

// A filter that records its name and never calls Next.
HandlerFunc Mark(Trace* trace, std::string name) {
  return [trace, name](RequestContext&) -> asio::awaitable<void> {
    trace->push_back(name);
    // Without co_return the body would be a plain function that returns no awaitable; this line
    // makes it a coroutine.
    co_return;
  };
}

// Refuses the request the way an auth or rate filter would: the answer is written and the chain
// marked aborted, so handlers after this one do not start. The name doubles as the error text.
HandlerFunc Stop(Trace* trace, std::string name, int status) {
  return [trace, name, status](RequestContext& c) -> asio::awaitable<void> {
    trace->push_back(name);
    c.AbortWithStatusJSON(status, {{"success", false}, {"error", name}});
    co_return;
  };
}

// The name goes into both the trace and the body, so a test can tell from either which endpoint
// ran. The trace must be non-null whenever the handler really runs.
HandlerFunc Answer(Trace* trace, std::string name) {
  return [trace, name](RequestContext& c) -> asio::awaitable<void> {
    trace->push_back(name);
    c.String(200, name);
    co_return;
  };
}

struct Result {
  int status;
  std::string body;
  bool written;
};

// Runs one request through the router without a socket. The context is a local, so the body is
// copied into a string before the context and its buffer go away.
Result Dispatch(Router& router, std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  RequestContext c(std::move(req));
  ServeDirect(router, c);
  return {c.Status(), std::string(c.Body()), c.Written()};
}

TEST(RouterChainTest, FiltersWrapHandlersInOrder) {
  Trace trace;
  Router router;
  router.Use(Around(&trace, "recovery"), Around(&trace, "logger"));
  auto user = router.Group("/v1/user", Around(&trace, "auth"));
  // The first handler is a filter for this route alone; it sits inside the group's filter, which
  // sits inside the two global ones.
  user.GET("/profile", Around(&trace, "route"), Answer(&trace, "profile"));
  router.GET("/health", Answer(&trace, "health"));

  auto r = Dispatch(router, "GET", "/v1/user/profile");
  EXPECT_EQ(r.body, "profile");
  EXPECT_EQ(trace, (Trace{"recovery>", "logger>", "auth>", "route>", "profile", "route<", "auth<",
                          "logger<", "recovery<"}));

  // The filters append to the same vector, so it is emptied between requests. The health route was
  // registered on the router itself and so carries no "auth" entry.
  trace.clear();
  Dispatch(router, "GET", "/health");
  EXPECT_EQ(trace, (Trace{"recovery>", "logger>", "health", "logger<", "recovery<"}));
}

TEST(RouterChainTest, AbortStopsLaterHandlersButNotEarlierAfterParts) {
  struct Case {
    const char* name;
    // Each case registers its own handlers on a fresh router, and the trace pointer is passed in
    // because the vector does not exist until the loop runs.
    std::function<void(Router&, Trace*)> setup;
    const char* path;
    Trace want;
    int status;
  };
  std::vector<Case> cases = {
      {"filter refuses",
       [](Router& r, Trace* t) {
         // "limit" aborts, so "b" never starts, while "a" is already suspended in Next and still
         // runs its second half with the aborted flag set.
         r.Use(Around(t, "a"), Stop(t, "limit", 429), Around(t, "b"));
         r.GET("/x", Answer(t, "handler"));
       },
       "/x",
       {"a>", "limit", "a<(aborted)"},
       429},
      {"group filter refuses",
       [](Router& r, Trace* t) {
         r.Use(Around(t, "a"));
         r.Group("/g", Stop(t, "auth", 401)).GET("/x", Answer(t, "handler"));
       },
       "/g/x",
       {"a>", "auth", "a<(aborted)"},
       401},
      {"filter without Next lets the chain go on",
       [](Router& r, Trace* t) {
         // "headers" returns without Next and without an abort, so the chain moves on to "b" by
         // itself. Calling Next is needed just for work that must follow the later handlers.
         r.Use(Mark(t, "headers"), Around(t, "b"));
         r.GET("/x", Answer(t, "handler"));
       },
       "/x",
       {"headers", "b>", "handler", "b<"},
       200},
      {"abort after Next still unwinds",
       [](Router& r, Trace* t) {
         r.Use(Around(t, "a"));
         r.GET(
             "/x",
             [t](RequestContext& c) -> asio::awaitable<void> {
               // By the time Abort is called the endpoint has already answered, so "second" comes
               // before "first" in the trace and its 200 stands. The flag is still visible to "a"
               // while it unwinds.
               co_await c.Next();
               c.Abort();
               t->push_back("first");
             },
             Answer(t, "second"));
       },
       "/x",
       {"a>", "second", "first", "a<(aborted)"},
       200},
  };
  for (const auto& tc : cases) {
    Trace trace;
    Router router;
    tc.setup(router, &trace);
    auto r = Dispatch(router, "GET", tc.path);
    EXPECT_EQ(trace, tc.want) << tc.name;
    EXPECT_EQ(r.status, tc.status) << tc.name;
  }
}

TEST(RouterChainTest, UnknownPathsRunTheGlobalChainThen404) {
  Trace trace;
  // Both start out opposite to the expected values, so the checks fail if the second filter never
  // runs.
  int seen_status = 0;
  bool seen_written = true;
  Router router;
  router.Use(Around(&trace, "a"), [&](RequestContext& c) -> asio::awaitable<void> {
    co_await c.Next();
    seen_status = c.Status();
    seen_written = c.Written();
  });
  router.GET("/known", Answer(&trace, "known"));

  // The second pair uses a path registered for GET alone: a wrong method takes the same route to
  // the 404 as an unknown path, and "known" must not show up in the trace.
  for (auto [method, path] : {std::pair{"GET", "/unknown"}, std::pair{"POST", "/known"}}) {
    trace.clear();
    auto r = Dispatch(router, method, path);
    EXPECT_EQ(trace, (Trace{"a>", "a<"})) << method << " " << path;
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
    // Filters see the preset 404 and an answer not yet written, as the 404 body comes last.
    EXPECT_EQ(seen_status, 404);
    EXPECT_FALSE(seen_written);
  }
}

TEST(RouterChainTest, FilterAnswerOnUnknownPathReplacesThe404) {
  Router router;
  router.Use([](RequestContext& c) -> asio::awaitable<void> {
    if (c.Method() == "OPTIONS") {
      c.Header("Access-Control-Allow-Origin", "*");
      // The abort counts as a written answer even with an empty body, which keeps the 404 text and
      // its content type from being added afterwards.
      c.AbortWithStatus(200);
      co_return;
    }
    co_await c.Next();
  });
  // The path is registered for POST, so OPTIONS matches no route and reaches the filter through
  // the 404 chain. The null trace would be dereferenced if this handler ran.
  router.POST("/mcp", Answer(nullptr, "unused"));

  Request req;
  req.method = "OPTIONS";
  req.path = "/mcp";
  RequestContext c(std::move(req));
  ServeDirect(router, c);
  EXPECT_EQ(c.Status(), 200);
  EXPECT_TRUE(c.Written());
  EXPECT_EQ(c.Body(), "");
  EXPECT_EQ(c.ResponseHeaders().Get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(c.ResponseHeaders().Has("Content-Type"));
}

TEST(RouterChainTest, StatusWithoutBodyOnUnknownPathIsKept) {
  Router router;
  router.Use([](RequestContext& c) -> asio::awaitable<void> {
    // SetStatus changes the status without writing, so the request ends with Written() still
    // false.
    c.SetStatus(403);
    co_await c.Next();
  });
  // The 404 body is written only while the status is still 404; another status set by a filter
  // goes out with an empty body.
  auto r = Dispatch(router, "GET", "/nowhere");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.written);
}

TEST(RouterChainTest, ChainsAreFixedAtRegistration) {
  Trace trace;
  Router router;
  router.Use(Around(&trace, "first"));
  router.GET("/metrics", Answer(&trace, "metrics"));
  // Added after the metrics route, so that route keeps a chain of "first" alone, while routes and
  // groups made from here on get both filters.
  router.Use(Around(&trace, "errors"));
  router.GET("/later", Answer(&trace, "later"));
  // Two groups from the same router must not share a filter list: a request to /two/x has to show
  // "g2" and no "g1".
  auto g1 = router.Group("/one", Around(&trace, "g1"));
  auto g2 = router.Group("/two", Around(&trace, "g2"));
  g1.GET("/x", Answer(&trace, "one"));
  g2.GET("/x", Answer(&trace, "two"));

  Dispatch(router, "GET", "/metrics");
  EXPECT_EQ(trace, (Trace{"first>", "metrics", "first<"}));
  trace.clear();
  Dispatch(router, "GET", "/later");
  EXPECT_EQ(trace, (Trace{"first>", "errors>", "later", "errors<", "first<"}));
  trace.clear();
  Dispatch(router, "GET", "/two/x");
  EXPECT_EQ(trace, (Trace{"first>", "errors>", "g2>", "two", "g2<", "errors<", "first<"}));
  trace.clear();
  // The 404 chain is not frozen by the first route: it holds both global filters, including the
  // late one, and no group filter.
  Dispatch(router, "GET", "/none");
  EXPECT_EQ(trace, (Trace{"first>", "errors>", "errors<", "first<"}));
}

TEST(RouterChainTest, ExceptionsPropagateToEarlierFilters) {
  Router router;
  std::string caught;
  router.Use([&](RequestContext& c) -> asio::awaitable<void> {
    try {
      // An exception thrown in a later handler resurfaces at this co_await, so a filter can turn
      // it into an answer as long as the try block encloses Next.
      co_await c.Next();
    } catch (const std::exception& e) {
      caught = e.what();
      c.AbortWithStatusJSON(500, {{"success", false}});
    }
  });
  router.GET("/boom", [](RequestContext&) -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine, so the throw happens inside the awaited
    // chain.
    co_return;
  });
  auto r = Dispatch(router, "GET", "/boom");
  EXPECT_EQ(caught, "boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"success\":false}\n");
}

TEST(RequestContextTest, AnswerHelpers) {
  struct Case {
    const char* name;
    std::function<void(RequestContext&)> act;
    int status;
    std::string content_type;
    std::string body;
  };
  std::vector<Case> cases = {
      {"string", [](RequestContext& c) { c.String(200, "OK"); }, 200, "text/plain; charset=utf-8",
       "OK"},
      {"json uses the project writer",
       [](RequestContext& c) {
         c.JSON(201, {{"a", "<b>&"}, {"n", 1}});
       },
       201, "application/json; charset=utf-8", "{\"a\":\"\\u003cb\\u003e\\u0026\",\"n\":1}\n"},
      {"data", [](RequestContext& c) { c.Data(200, "text/event-stream", "x"); }, 200,
       "text/event-stream", "x"},
      {"preset content type is kept",
       [](RequestContext& c) {
         c.Header("Content-Type", "application/problem+json");
         c.JSON(400, {{"e", 1}});
       },
       400, "application/problem+json", "{\"e\":1}\n"},
      {"first status wins, bodies append",
       [](RequestContext& c) {
         // The first write fixes 202. The later 500 and 503 are ignored, yet the second body is
         // still appended, giving "ab".
         c.String(202, "a");
         c.String(500, "b");
         c.SetStatus(503);
       },
       202, "text/plain; charset=utf-8", "ab"},
      {"status before write",
       [](RequestContext& c) {
         c.SetStatus(418);
         c.Data(418, "", "tea");
       },
       418, "", "tea"},
      {"no body for 204", [](RequestContext& c) { c.String(204, "dropped"); }, 204,
       "text/plain; charset=utf-8", ""},
      {"abort with status", [](RequestContext& c) { c.AbortWithStatus(401); }, 401, "", ""},
  };
  for (const auto& tc : cases) {
    // The braces matter: with Request() in parentheses this line would declare a function instead
    // of an object.
    RequestContext c(Request{});
    tc.act(c);
    EXPECT_TRUE(c.Written()) << tc.name;
    EXPECT_EQ(c.Status(), tc.status) << tc.name;
    EXPECT_EQ(c.ResponseHeaders().Get("Content-Type"), tc.content_type) << tc.name;
    EXPECT_EQ(c.Body(), tc.body) << tc.name;
    // The count covers bytes kept in the body, so text dropped for a 204 adds nothing and the
    // count stays 0.
    EXPECT_EQ(c.BytesWritten(), tc.body.size()) << tc.name;
  }
}

TEST(RequestContextTest, ClientIPIsWhatTheServerSettledElseThePeer) {
  struct Case {
    const char* client_ip;
    const char* peer;
    const char* want;
  };
  for (const auto& tc : {
           Case{"", "10.1.2.3:5555", "10.1.2.3"},
           Case{"", "[::1]:5555", "::1"},
           Case{"", "10.1.2.3", "10.1.2.3"},
           Case{"203.0.113.7", "10.1.2.3:5555", "203.0.113.7"},
       }) {
    Request req;
    // Forwarding headers are the server's to judge: the context never reads them itself.
    req.headers.Set("X-Forwarded-For", "198.51.100.9");
    // Neither header's address appears in an expected value, so a context that read them would
    // fail these cases.
    req.headers.Set("X-Real-IP", "198.51.100.8");
    req.client_ip = tc.client_ip;
    req.remote_addr = tc.peer;
    RequestContext c(std::move(req));
    EXPECT_EQ(c.ClientIP(), tc.want) << tc.client_ip << " / " << tc.peer;
  }
}

TEST(RequestContextTest, QueryValues) {
  Request req;
  // In b the plus becomes a space and %21 an exclamation mark, giving "x y!". The key a occurs
  // twice and its first value wins.
  req.raw_query = "a=1&b=x+y%21&a=2&bad=%zz&bad=ok&empty=&flag";
  RequestContext c(std::move(req));
  EXPECT_EQ(c.Query("a"), "1");
  EXPECT_EQ(c.Query("b"), "x y!");
  EXPECT_EQ(c.Query("bad"), "ok");  // the malformed pair is skipped
  EXPECT_EQ(c.Query("empty"), "");
  EXPECT_EQ(c.Query("flag"), "");
  // A missing key gives the same empty string as "empty=" and a bare "flag", so a caller cannot
  // tell the three apart through Query.
  EXPECT_EQ(c.Query("missing"), "");
}

TEST(RequestContextTest, ErrorsKeepTheirOrder) {
  RequestContext c(Request{});
  auto first = NewError("first");
  c.AddError(first);
  c.AddError(Errorf("second: {}", first));
  ASSERT_EQ(c.Errors().size(), 2u);
  EXPECT_EQ(c.Errors()[0], first);
  EXPECT_EQ(c.Errors()[1].Message(), "second: first");
  // Formatting an error into Errorf keeps it as a cause as well as text, so Is still finds the
  // first error inside the second.
  EXPECT_TRUE(Is(c.Errors()[1], first));
}

TEST(RequestContextTest, StreamingWithoutConnectionFails) {
  RequestContext c(Request{});
  // The context was built without a connection, so Write must report an error and leave the
  // context out of streaming mode.
  auto err = quorvex::testing::RunHere(c.Write("data"));
  EXPECT_TRUE(err);
  EXPECT_FALSE(c.Streaming());
}

}  // namespace
}  // namespace quorvex::common::http
