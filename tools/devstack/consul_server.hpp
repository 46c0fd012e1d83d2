// The Consul stand-in: the parts of Consul's HTTP API that the proxy uses, and the agent
// endpoints with which tests and the other stand-ins add, fail and remove instances.
//
//   GET /v1/status/leader                    "127.0.0.1:8300"
//   GET /v1/status/peers                     ["127.0.0.1:8300"]
//   GET /v1/catalog/services                 {service name: [tags]}
//   GET /v1/health/service/<name>            [{Node, Service, Checks}]; [] for an unknown
//                                            service; "passing" and "tag" filter
//   GET /v1/agent/services                   {service id: service}
//   PUT /v1/agent/service/register           Name, ID, Tags, Address, Port, Meta, Check, Checks
//   PUT /v1/agent/service/deregister/<id>
//   PUT /v1/agent/check/pass|warn|fail/<id>  ("note" query as the output)
//   PUT /v1/agent/check/update/<id>          {"Status", "Output"}
//
// With an ACL token configured, every request but the status ones must carry it
// ("X-Consul-Token", "Authorization: Bearer" or the "token" query): none gives 403
// "Permission denied", another one 403 "ACL not found".
#pragma once

#include <string>

#include "common/http/router.hpp"
#include "common/logger/logger.hpp"
#include "tools/devstack/consul_catalog.hpp"

namespace quorvex::devstack {

namespace asio = boost::asio;

struct ConsulOptions {
  // Required on every non-status request when not empty.
  std::string Token;
  std::string NodeName = "devstack";
  std::string NodeAddress = "127.0.0.1";
  std::string Datacenter = "dc1";
};

class ConsulServer {
 public:
  ConsulServer(ConsulOptions options, ConsulCatalog& catalog, common::logger::Logger logger);

  void RegisterRoutes(common::http::Router& router);

 private:
  asio::awaitable<void> Health(common::http::RequestContext& c);
  asio::awaitable<void> Register(common::http::RequestContext& c);

  const ConsulOptions options_;
  const std::string node_id_;
  ConsulCatalog& catalog_;
  const common::logger::Logger logger_;
};

}  // namespace quorvex::devstack
