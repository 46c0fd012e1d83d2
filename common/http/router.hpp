// The HTTP router: routes by method and path, one global filter chain, route groups.
//
// Patterns are split at "/" into segments: a plain segment matches itself exactly (case
// sensitive), ":name" matches any one non-empty segment, and a final "*name" matches the rest of
// the path including its leading "/" ("/swagger/*any" matches "/swagger/" and
// "/swagger/ui/index.html" with any = "/ui/index.html", but not "/swagger"). Plain segments win
// over parameters, parameters over a tail; matching backtracks when a branch fails. A trailing
// slash is part of the path: "/health/" is not "/health" (no redirects, no path cleaning).
//
// Chains are fixed at registration: a route runs the filters that its group (and the router)
// had when the route was registered, then its own handlers. Filters added with `Use` later do not
// reach routes registered before. Handlers are copied into each route's chain, so a filter keeps
// shared state behind a pointer rather than in a by-value capture.
//
// A filter's lambda is not itself a coroutine: it returns a call to a coroutine function given
// the request and a reference to the filter's settings, built once and immutable, which the
// lambda's pointer keeps for the router's life. What a request holds then lives in that
// coroutine's frame, not in a closure the frame only points to (C++ Core Guidelines CP.51), and
// no shared reference count is touched per request.
//
// A request whose body had not arrived with its header gets it read just before its route's last
// handler: the filters (and handlers) before that one decide on the header alone, so a request
// they refuse never has its body read.
//
// A path outside the table, or a known path with another method, runs the router's whole global
// chain with the status preset to 404; when nothing was written and the status is still 404 the
// answer is "404 page not found" as "text/plain". There is no 405 and no automatic HEAD or OPTIONS
// handling: OPTIONS requests reach the global chain like any other. Its body is not read.
//
// Registration is not thread-safe and happens before serving; `ServeHTTP` only reads the table.
// The router must outlive every request it serves. Bad patterns and duplicate routes throw
// std::invalid_argument at registration.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/request_context.hpp"
#include "common/logger/logger.hpp"

namespace quorvex::common::http {

// Process-wide routing mode, Debug until set. Debug logs each route registration at debug level;
// nothing else differs.
enum class Mode { Debug, Release };
void SetMode(Mode mode);
Mode GetMode();

class Router;

class RouterGroup {
 public:
  // Appends filters to this group's chain; routes registered afterwards run them.
  template <class... H>
  RouterGroup& Use(H&&... filters) {
    return UseChain(HandlersChain{HandlerFunc(std::forward<H>(filters))...});
  }
  RouterGroup& UseChain(HandlersChain filters);

  // A group under `relative_path` whose chain is this group's chain followed by `filters`.
  template <class... H>
  RouterGroup Group(std::string_view relative_path, H&&... filters) {
    return GroupChain(relative_path, HandlersChain{HandlerFunc(std::forward<H>(filters))...});
  }
  RouterGroup GroupChain(std::string_view relative_path, HandlersChain filters);

  template <class... H>
  void GET(std::string_view path, H&&... h) {
    Handle("GET", path, HandlersChain{HandlerFunc(std::forward<H>(h))...});
  }
  template <class... H>
  void POST(std::string_view path, H&&... h) {
    Handle("POST", path, HandlersChain{HandlerFunc(std::forward<H>(h))...});
  }
  template <class... H>
  void PUT(std::string_view path, H&&... h) {
    Handle("PUT", path, HandlersChain{HandlerFunc(std::forward<H>(h))...});
  }
  template <class... H>
  void PATCH(std::string_view path, H&&... h) {
    Handle("PATCH", path, HandlersChain{HandlerFunc(std::forward<H>(h))...});
  }
  template <class... H>
  void DELETE(std::string_view path, H&&... h) {
    Handle("DELETE", path, HandlersChain{HandlerFunc(std::forward<H>(h))...});
  }
  template <class... H>
  void OPTIONS(std::string_view path, H&&... h) {
    Handle("OPTIONS", path, HandlersChain{HandlerFunc(std::forward<H>(h))...});
  }
  template <class... H>
  void HEAD(std::string_view path, H&&... h) {
    Handle("HEAD", path, HandlersChain{HandlerFunc(std::forward<H>(h))...});
  }
  // Registers `handlers` (at least one) for `method` at the group's path joined with `path`.
  void Handle(std::string_view method, std::string_view path, HandlersChain handlers);

  const std::string& BasePath() const { return base_path_; }
  const HandlersChain& Handlers() const { return handlers_; }

 protected:
  RouterGroup(Router* router, std::string base_path, HandlersChain handlers, bool root)
      : router_(router),
        base_path_(std::move(base_path)),
        handlers_(std::move(handlers)),
        root_(root) {}

  Router* router_;
  std::string base_path_;
  HandlersChain handlers_;
  bool root_;
};

class Router : public RouterGroup, public Handler {
 public:
  explicit Router(logger::Logger logger = logger::Logger::Nop());
  ~Router() override;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  asio::awaitable<void> ServeHTTP(RequestContext& c) override;

  struct RouteInfo {
    std::string method;
    std::string path;
    std::size_t handlers;
  };
  // Registered routes in registration order.
  std::vector<RouteInfo> Routes() const;

 private:
  friend class RouterGroup;
  struct Route;
  struct Node;
  struct Tree;

  void AddRoute(std::string_view method, std::string path, HandlersChain handlers);
  static const Route* Match(const Node& node, std::optional<std::string_view> rest, Params& params);

  logger::Logger logger_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<Tree> trees_;
};

}  // namespace quorvex::common::http
