/*
 * Puts an HTTP face on the catalog, in the JSON shapes of Consul's API. RegisterRoutes installs
 * the token check, if a token is set, and then the route handlers. Reads turn copies taken from
 * the catalog into JSON; writes go through its Register, Deregister and UpdateCheck, whose errors
 * become 400 or 404 answers. The handlers capture `this`, so the server and the catalog have to
 * outlive the router that holds them.
 */
#include "tools/devstack/consul_server.hpp"

#include <openssl/crypto.h>

#include <boost/json/array.hpp>

#include "common/http/request_context.hpp"
#include "tools/devstack/identifiers.hpp"
#include "tools/devstack/request_body.hpp"

namespace quorvex::devstack {
namespace {

namespace json = boost::json;
namespace http = common::http;
namespace logger = common::logger;

json::array Strings(const std::vector<std::string>& list) {
  json::array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

json::object StringMap(const std::map<std::string, std::string>& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

json::object ServiceJSON(const ConsulService& s) {
  return json::object{{"ID", s.ID},
                      {"Service", s.Service},
                      {"Tags", Strings(s.Tags)},
                      {"Address", s.Address},
                      {"Meta", StringMap(s.Meta)},
                      {"Port", s.Port},
                      {"Weights", json::object{{"Passing", 1}, {"Warning", 1}}},
                      {"EnableTagOverride", false},
                      {"CreateIndex", s.CreateIndex},
                      {"ModifyIndex", s.ModifyIndex}};
}

// An instance without checks counts as passing, and a single "warning" is enough to fail. The
// statuses come from ConsulCatalog::Health, so an expired TTL is already "critical" here.
bool Passing(const ConsulHealthEntry& e) {
  for (const auto& c : e.Checks) {
    if (c.Status != "passing") return false;
  }
  return true;
}

bool HasTag(const ConsulService& s, std::string_view tag) {
  for (const auto& t : s.Tags) {
    if (t == tag) return true;
  }
  return false;
}

// A query flag given without a value ("?passing") or with a true one.
bool QueryFlag(const http::RequestContext& c, std::string_view key) {
  // The optional tells a missing key from one with an empty value: "?passing" is on, while no key
  // at all and "?passing=0" are both off.
  auto v = http::QueryValue(c.Request().raw_query, key);
  return v && (v->empty() || *v == "1" || *v == "true");
}

// CRYPTO_memcmp reads the same number of bytes from both sides, hence the size test before it. Its
// running time does not depend on where the contents differ.
bool SameToken(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The node ID is drawn once per server object, so all health answers of one run name the same
// node.
ConsulServer::ConsulServer(ConsulOptions options, ConsulCatalog& catalog, logger::Logger logger)
    : options_(std::move(options)),
      node_id_(RandomUUID()),
      catalog_(catalog),
      logger_(std::move(logger)) {}

void ConsulServer::RegisterRoutes(http::Router& router) {
  // With an empty token no check is installed and the routes answer anyone.
  if (!options_.Token.empty()) {
    router.Use([this](http::RequestContext& c) -> asio::awaitable<void> {
      if (c.Path().starts_with("/v1/status/")) {
        co_await c.Next();
        co_return;
      }
      // The first non-empty source wins: X-Consul-Token, then the Bearer header, then the query. A
      // wrong token in the first header is therefore refused even if the query holds the right
      // one.
      std::string token(c.GetHeader("X-Consul-Token"));
      if (auto auth = c.GetHeader("Authorization"); token.empty() && auth.starts_with("Bearer ")) {
        token = auth.substr(7);
      }
      if (token.empty()) token = c.Query("token");
      if (token.empty() || !SameToken(token, options_.Token)) {
        c.String(403, token.empty() ? "Permission denied" : "ACL not found");
        c.Abort();
        co_return;
      }
      co_await c.Next();
    });
  }

  // The leader and peer addresses are fixed text and do not follow NodeAddress from the options.
  router.GET("/v1/status/leader", [](http::RequestContext& c) -> asio::awaitable<void> {
    c.JSON(200, json::string("127.0.0.1:8300"));
    co_return;
  });
  router.GET("/v1/status/peers", [](http::RequestContext& c) -> asio::awaitable<void> {
    c.JSON(200, json::array{"127.0.0.1:8300"});
    co_return;
  });

  router.GET("/v1/catalog/services", [this](http::RequestContext& c) -> asio::awaitable<void> {
    json::object out;
    for (const auto& [name, tags] : catalog_.Services()) out[name] = Strings(tags);
    c.Header("X-Consul-Index", std::to_string(catalog_.Index()));
    c.Header("X-Consul-KnownLeader", "true");
    c.JSON(200, out);
    co_return;
  });

  router.GET("/v1/health/service/:service",
             [this](http::RequestContext& c) -> asio::awaitable<void> { return Health(c); });

  router.GET("/v1/agent/services", [this](http::RequestContext& c) -> asio::awaitable<void> {
    json::object out;
    // Service IDs are unique in the catalog, as Register replaces an instance with the same ID, so
    // no entry here overwrites another.
    for (const auto& s : catalog_.Instances()) out[s.ID] = ServiceJSON(s);
    c.JSON(200, out);
    co_return;
  });

  router.PUT("/v1/agent/service/register",
             [this](http::RequestContext& c) -> asio::awaitable<void> { return Register(c); });

  router.PUT("/v1/agent/service/deregister/:id",
             [this](http::RequestContext& c) -> asio::awaitable<void> {
               if (auto err = catalog_.Deregister(c.Param("id"))) {
                 // Tells an unknown ID apart by the wrapped ErrConsulNotFound, not by the message
                 // text, which contains the ID.
                 c.String(common::Is(err, ErrConsulNotFound) ? 404 : 400, err.Message());
                 co_return;
               }
               logger_.Info("Service deregistered", {logger::String("service_id", c.Param("id"))});
               c.String(200, "");
             });

  // Shared by the pass, warn, fail and update routes. The handlers capture it by value, because
  // this local is gone once RegisterRoutes has returned.
  auto set_check = [this](http::RequestContext& c, std::string_view status, std::string output) {
    if (auto err = catalog_.UpdateCheck(c.Param("id"), status, std::move(output))) {
      c.String(common::Is(err, ErrConsulNotFound) ? 404 : 400, err.Message());
      return;
    }
    logger_.Debug("Check updated",
                  {logger::String("check_id", c.Param("id")), logger::String("status", status)});
    c.String(200, "");
  };
  // Makes one route per pair; for instance "warn" gives /v1/agent/check/warn/:id, which sets
  // "warning". `status` points to a string literal, so the handlers can keep it for as long as
  // they live.
  for (auto [verb, status] : {std::pair{"pass", "passing"}, std::pair{"warn", "warning"},
                              std::pair{"fail", "critical"}}) {
    router.PUT(std::string("/v1/agent/check/") + verb + "/:id",
               [set_check, status](http::RequestContext& c) -> asio::awaitable<void> {
                 set_check(c, status, c.Query("note"));
                 co_return;
               });
  }
  router.PUT("/v1/agent/check/update/:id",
             [set_check](http::RequestContext& c) -> asio::awaitable<void> {
               auto body = ObjectBody(c);
               // A body that is no object and one without a usable Status get the same 400. An
               // unknown status such as "ok" passes this point and is refused by UpdateCheck. A
               // missing Output clears the stored one.
               auto status = body ? StringMember(*body, "Status") : std::nullopt;
               if (!status) {
                 c.String(400, "Request decode failed: Status is required");
                 co_return;
               }
               set_check(c, *status, std::string(StringMember(*body, "Output").value_or("")));
             });
}

asio::awaitable<void> ConsulServer::Health(http::RequestContext& c) {
  // Both filters drop whole instances, not single checks: a kept entry lists all its checks. An
  // unknown service, or one with everything filtered out, gives 200 with an empty array.
  bool passing_only = QueryFlag(c, "passing");
  auto tag = http::QueryValue(c.Request().raw_query, "tag");
  json::array out;
  for (const auto& e : catalog_.Health(c.Param("service"))) {
    if (passing_only && !Passing(e)) continue;
    if (tag && !HasTag(e.Service, *tag)) continue;
    json::array checks;
    for (const auto& ch : e.Checks) {
      checks.push_back(json::object{{"Node", options_.NodeName},
                                    {"CheckID", ch.CheckID},
                                    {"Name", ch.Name},
                                    {"Status", ch.Status},
                                    {"Notes", ch.Notes},
                                    {"Output", ch.Output},
                                    {"ServiceID", ch.ServiceID},
                                    {"ServiceName", ch.ServiceName},
                                    {"ServiceTags", Strings(ch.ServiceTags)},
                                    {"Type", ch.Type},
                                    {"CreateIndex", ch.CreateIndex},
                                    {"ModifyIndex", ch.ModifyIndex}});
    }
    // There is a single node, so the same object is repeated for each entry with fixed indexes. By
    // Consul convention, clients use its Address when the service's own Address is empty.
    json::object node{{"ID", node_id_},
                      {"Node", options_.NodeName},
                      {"Address", options_.NodeAddress},
                      {"Datacenter", options_.Datacenter},
                      {"TaggedAddresses",
                       json::object{{"lan", options_.NodeAddress}, {"wan", options_.NodeAddress}}},
                      {"Meta", json::object{}},
                      {"CreateIndex", 1},
                      {"ModifyIndex", 1}};
    out.push_back(json::object{{"Node", std::move(node)},
                               {"Service", ServiceJSON(e.Service)},
                               {"Checks", std::move(checks)}});
  }
  c.Header("X-Consul-Index", std::to_string(catalog_.Index()));
  c.Header("X-Consul-KnownLeader", "true");
  c.JSON(200, out);
  co_return;
}

asio::awaitable<void> ConsulServer::Register(http::RequestContext& c) {
  auto body = ObjectBody(c);
  if (!body) {
    c.String(400, "Request decode failed: the body must be a JSON object");
    co_return;
  }
  auto reg = ParseRegistration(*body);
  if (!reg) {
    c.String(400, reg.error().Message());
    co_return;
  }
  // Copied for the log line below, because the registration is moved into the catalog.
  std::string id = reg->ID, name = reg->Name;
  if (auto err = catalog_.Register(std::move(*reg))) {
    c.String(400, err.Message());
    co_return;
  }
  logger_.Info("Service registered",
               {logger::String("service", name), logger::String("service_id", id)});
  c.String(200, "");
}

}  // namespace quorvex::devstack
