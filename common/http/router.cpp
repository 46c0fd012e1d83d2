/*
 * Keeps one tree of path segments per HTTP method and answers requests by walking it. Registration
 * joins a group's path and filter chain with those of the new route, then `AddRoute` threads the
 * pattern through the tree and leaves a pointer to the finished route at its end. `ServeHTTP`
 * picks the tree by method, lets `Match` find the route and collect its parameters, and runs that
 * route's chain, or the router's own chain when nothing matched. The tables are read without a
 * lock, so registration has to be finished before requests are served.
 */
#include "common/http/router.hpp"

#include <atomic>
#include <optional>
#include <stdexcept>

namespace quorvex::common::http {
namespace {

// Relaxed access is enough because the mode is a lone flag: no other data is published through it.
std::atomic<Mode> g_mode{Mode::Debug};

// Joins with a single slash at the seam: "/" and "health" give "/health", "/api/" and "/v1" give
// "/api/v1". An empty `relative` returns the base unchanged, while "/" adds a trailing slash,
// which makes a different route.
std::string JoinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string out(base);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (relative.front() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

}  // namespace

void SetMode(Mode mode) {
  g_mode.store(mode, std::memory_order_relaxed);
}
Mode GetMode() {
  return g_mode.load(std::memory_order_relaxed);
}

struct Router::Route {
  std::string method;
  std::string full_path;
  HandlersChain handlers;
};

// One position in a path. `route` is set when a pattern ends exactly here, `tail` when a "*name"
// pattern continues from here. Both are borrowed from `routes_`, which owns the routes.
struct Router::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
  std::string param_name;
  std::unique_ptr<Node> param;
  std::string tail_name;
  const Route* tail = nullptr;
  const Route* route = nullptr;

  Node* Static(std::string_view segment) const {
    for (const auto& [key, child] : statics) {
      if (key == segment) return child.get();
    }
    return nullptr;
  }
};

struct Router::Tree {
  std::string method;
  std::unique_ptr<Node> root = std::make_unique<Node>();
};

RouterGroup& RouterGroup::UseChain(HandlersChain filters) {
  for (auto& f : filters) handlers_.push_back(std::move(f));
  return *this;
}

// Works on a copy of the chain, so filters added to the parent afterwards do not reach this group.
RouterGroup RouterGroup::GroupChain(std::string_view relative_path, HandlersChain filters) {
  HandlersChain chain = handlers_;
  for (auto& f : filters) chain.push_back(std::move(f));
  return RouterGroup(router_, JoinPaths(base_path_, relative_path), std::move(chain), false);
}

void RouterGroup::Handle(std::string_view method, std::string_view path, HandlersChain handlers) {
  if (handlers.empty()) throw std::invalid_argument("there must be at least one handler");
  if (method.empty()) throw std::invalid_argument("HTTP method can not be empty");
  HandlersChain chain = handlers_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  router_->AddRoute(method, JoinPaths(base_path_, path), std::move(chain));
}

// Passes itself as the group's router, so `Handle` called on the router and on any group derived
// from it ends in the same `AddRoute`.
Router::Router(logger::Logger logger)
    : RouterGroup(this, "/", {}, true), logger_(std::move(logger)) {}

// Defined here because `Route`, `Node` and `Tree` are incomplete in the header, and the owning
// containers need them complete to destroy them.
Router::~Router() = default;

void Router::AddRoute(std::string_view method, std::string path, HandlersChain handlers) {
  if (path.empty() || path.front() != '/') {
    throw std::invalid_argument("path must begin with '/': " + path);
  }
  Tree* tree = nullptr;
  for (auto& t : trees_) {
    if (t.method == method) tree = &t;
  }
  if (!tree) {
    trees_.push_back(Tree{std::string(method)});
    tree = &trees_.back();
  }

  auto route = std::make_unique<Route>(Route{std::string(method), path, std::move(handlers)});
  Node* node = tree->root.get();
  // Without the leading slash, "/" leaves one empty segment and "/health/" leaves "health" and
  // then an empty one. Empty segments are stored as plain children with an empty key, which keeps
  // a trailing slash significant.
  std::string_view rest = std::string_view(path).substr(1);
  bool placed = false;
  while (!placed) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (!segment.empty() && segment.front() == '*') {
      if (!last) throw std::invalid_argument("a '*' tail must end the path: " + path);
      if (segment.size() == 1) throw std::invalid_argument("unnamed '*' tail in " + path);
      if (node->tail) throw std::invalid_argument("route already registered: " + path);
      node->tail_name = std::string(segment.substr(1));
      node->tail = route.get();
      placed = true;
      break;
    }
    // The search starts at the second character, so ":id" passes here while "a:b" and ":id*" are
    // refused.
    if (segment.find_first_of(":*", 1) != std::string_view::npos) {
      throw std::invalid_argument("':' and '*' may only begin a segment: " + path);
    }
    if (!segment.empty() && segment.front() == ':') {
      auto name = segment.substr(1);
      if (name.empty()) throw std::invalid_argument("unnamed ':' parameter in " + path);
      // A node has a single parameter child and one name for it, so "/users/:id" followed by
      // "/users/:name/posts" throws.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(name);
      } else if (node->param_name != name) {
        throw std::invalid_argument("':" + std::string(name) +
                                    "' conflicts with ':" + node->param_name + "' in " + path);
      }
      node = node->param.get();
    } else {
      Node* child = node->Static(segment);
      if (!child) {
        node->statics.emplace_back(std::string(segment), std::make_unique<Node>());
        child = node->statics.back().second.get();
      }
      node = child;
    }
    if (last) {
      if (node->route) throw std::invalid_argument("route already registered: " + path);
      node->route = route.get();
      placed = true;
    } else {
      rest = rest.substr(slash + 1);
    }
  }

  if (GetMode() == Mode::Debug) {
    logger_.Debug("Route registered",
                  {logger::String("method", method), logger::String("path", path),
                   logger::Int("handlers", static_cast<std::int64_t>(route->handlers.size()))});
  }
  // Moving the pointer leaves the `Route` itself in place, so the addresses stored in the nodes
  // stay valid even when this vector grows.
  routes_.push_back(std::move(route));
}

// Depth-first match of the segments in `rest` (nullopt once the path is used up).
const Router::Route* Router::Match(const Node& node, std::optional<std::string_view> rest,
                                   Params& params) {
  if (!rest) return node.route;
  auto slash = rest->find('/');
  std::string_view segment = rest->substr(0, slash);
  std::optional<std::string_view> next;
  // `next` stays nullopt after the last segment but is an empty view after a trailing slash; the
  // first ends the match at the child, the second still needs an empty segment to match.
  if (slash != std::string_view::npos) next = rest->substr(slash + 1);

  if (const Node* child = node.Static(segment)) {
    if (auto* r = Match(*child, next, params)) return r;
  }
  if (node.param && !segment.empty()) {
    params.push_back({node.param_name, std::string(segment)});
    if (auto* r = Match(*node.param, next, params)) return r;
    // A failed call has already undone its own additions, so removing this one entry restores
    // `params` for the tail below.
    params.pop_back();
  }
  if (node.tail) {
    std::string value = "/";
    value.append(*rest);
    params.push_back({node.tail_name, std::move(value)});
    return node.tail;
  }
  return nullptr;
}

asio::awaitable<void> Router::ServeHTTP(RequestContext& c) {
  Params& params = c.MutableParams();
  params.clear();
  const Route* route = nullptr;
  std::string_view path = c.Path();
  // A target without a leading slash, such as the "*" of an OPTIONS request, skips the lookup and
  // goes to the global chain.
  if (!path.empty() && path.front() == '/') {
    for (const auto& t : trees_) {
      if (t.method == c.Method()) {
        route = Match(*t.root, path.substr(1), params);
        break;
      }
    }
  }
  if (route) {
    c.SetRoute(route->full_path, &route->handlers, /*read_body=*/true);
    co_await c.Next();
    co_return;
  }

  params.clear();
  // The global chain as it is now: every filter added with Use, whenever it was added.
  c.SetRoute({}, &handlers_);
  c.SetStatus(404);
  co_await c.Next();
  if (!c.Written() && c.Status() == 404) {
    c.ResponseHeaders().Set("Content-Type", "text/plain");
    c.Data(404, {}, "404 page not found");
  }
}

std::vector<Router::RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back({r->method, r->full_path, r->handlers.size()});
  return out;
}

}  // namespace quorvex::common::http
