// A small client of the Consul HTTP API: the leader status, the catalog's services and the
// health entries of one service, with the ACL token header when one is set.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/http/client.hpp"

namespace quorvex::common::consul {

struct HealthCheck {
  std::string Node;
  std::string CheckID;
  std::string Name;
  std::string Status;  // "passing", "warning", "critical", ...
  std::string ServiceID;
  std::string ServiceName;
};

struct AgentService {
  std::string ID;
  std::string Service;
  std::vector<std::string> Tags;
  std::string Address;
  int Port = 0;
  std::map<std::string, std::string> Meta;
};

struct Node {
  std::string Node;
  std::string Address;
};

// One registered instance of a service with its checks.
struct ServiceEntry {
  consul::Node Node;
  AgentService Service;
  std::vector<HealthCheck> Checks;
};

struct ClientConfig {
  // "host:port" or a URL; without a scheme, http is used.
  std::string Address = "127.0.0.1:8500";
  // ACL token, sent as "X-Consul-Token" when not empty.
  std::string Token;
  // Limit of one request. Consul answers at once; the limit keeps a peer that accepts the
  // connection and never answers from holding a caller for ever.
  Nanos Timeout = std::chrono::seconds(30);
};

class Client {
 public:
  explicit Client(ClientConfig config);

  // The address of the cluster's leader (possibly empty).
  boost::asio::awaitable<Result<std::string>> StatusLeader(const Context& ctx);
  // Service name → tags.
  boost::asio::awaitable<Result<std::map<std::string, std::vector<std::string>>>> CatalogServices(
      const Context& ctx);
  // Every registered instance of `service` with its checks, passing or not.
  boost::asio::awaitable<Result<std::vector<ServiceEntry>>> HealthService(
      const Context& ctx, const std::string& service);

  const ClientConfig& Config() const { return config_; }

 private:
  boost::asio::awaitable<Result<std::string>> Get(const Context& ctx, const std::string& path);

  ClientConfig config_;
  std::string base_;
  std::unique_ptr<http::Client> http_;
};

Result<std::unique_ptr<Client>> NewClient(ClientConfig config);

}  // namespace quorvex::common::consul
