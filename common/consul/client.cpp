/*
 * Queries Consul over HTTP and turns its JSON answers into plain structs. Each public query awaits
 * Get, which adds the base address and token and accepts only status 200, then parses the body and
 * checks its shape. Failures at any of these stages come back as the error of the Result, never as
 * a partly filled answer. The base address and the HTTP client are set up once in the constructor
 * and reused by every request.
 */
#include "common/consul/client.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "common/json/decode.hpp"
#include "common/json/json.hpp"

namespace quorvex::common::consul {
namespace {

Error ReadCheck(const boost::json::value& v, HealthCheck& c) {
  json::ObjectReader r(v, "HealthCheck");
  r.String("Node", c.Node);
  r.String("CheckID", c.CheckID);
  r.String("Name", c.Name);
  r.String("Status", c.Status);
  r.String("ServiceID", c.ServiceID);
  r.String("ServiceName", c.ServiceName);
  return r.error();
}

// The nested objects get readers of their own, and each callback returns its reader's error so
// that the Member call receives it. ReadCheck is applied to the elements of the "Checks" array.
Error ReadEntry(const boost::json::value& v, ServiceEntry& e) {
  json::ObjectReader r(v, "ServiceEntry");
  r.Member("Node", [&](const boost::json::value& n) {
    json::ObjectReader nr(n, "Node");
    nr.String("Node", e.Node.Node);
    nr.String("Address", e.Node.Address);
    return nr.error();
  });
  r.Member("Service", [&](const boost::json::value& s) {
    json::ObjectReader sr(s, "AgentService");
    sr.String("ID", e.Service.ID);
    sr.String("Service", e.Service.Service);
    sr.Strings("Tags", e.Service.Tags);
    sr.String("Address", e.Service.Address);
    sr.Int("Port", e.Service.Port);
    sr.StringMap("Meta", e.Service.Meta);
    return sr.error();
  });
  r.Member("Checks", [&](const boost::json::value& c) {
    return json::ReadArray(c, "HealthCheck", e.Checks, ReadCheck);
  });
  return r.error();
}

}  // namespace

Client::Client(ClientConfig config) : config_(std::move(config)) {
  base_ = config_.Address;
  if (base_.find("://") == std::string::npos) base_ = "http://" + base_;
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  http::ClientOptions opts;
  opts.Timeout = config_.Timeout;
  opts.Name = "consul";
  http_ = std::make_unique<http::Client>(opts);
}

// Rejects an empty address before the constructor would build a base URL without a host.
Result<std::unique_ptr<Client>> NewClient(ClientConfig config) {
  if (config.Address.empty()) return NewError("consul address is empty");
  return std::make_unique<Client>(std::move(config));
}

// The path must start with "/" and be percent-encoded already, since it is appended to the base as
// it is.
boost::asio::awaitable<Result<std::string>> Client::Get(const Context& ctx,
                                                        const std::string& path) {
  http::ClientRequest req;
  req.URL = base_ + path;
  if (!config_.Token.empty()) req.Header.Set("X-Consul-Token", config_.Token);
  auto resp = co_await http_->Do(ctx, std::move(req));
  if (!resp) co_return resp.error();
  // Other 2xx codes count as failures too. The body goes into the message because the server's
  // explanation is there.
  if (resp->StatusCode != 200) {
    co_return Errorf("Unexpected response code: {} ({})", resp->StatusCode, resp->Body);
  }
  co_return std::move(resp->Body);
}

boost::asio::awaitable<Result<std::string>> Client::StatusLeader(const Context& ctx) {
  auto body = co_await Get(ctx, "/v1/status/leader");
  if (!body) co_return body.error();
  auto v = json::Parse(*body);
  if (!v) co_return v.error();
  if (!v->is_string()) co_return NewError("unexpected leader status answer");
  co_return std::string(v->get_string());
}

// One entry of the wrong type fails the whole answer. For {"web": ["a"], "db": null} the result
// maps web to one tag and db to none.
boost::asio::awaitable<Result<std::map<std::string, std::vector<std::string>>>>
Client::CatalogServices(const Context& ctx) {
  auto body = co_await Get(ctx, "/v1/catalog/services");
  if (!body) co_return body.error();
  auto v = json::Parse(*body);
  if (!v) co_return v.error();
  const auto* o = v->if_object();
  if (!o) co_return NewError("unexpected catalog answer");
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& m : *o) {
    // The entry is created before the tags are looked at, so a service with null or no tags is
    // still listed.
    auto& tags = out[std::string(m.key())];
    if (m.value().is_null()) continue;
    const auto* arr = m.value().if_array();
    if (!arr) co_return NewError("unexpected catalog answer");
    for (const auto& t : *arr) {
      if (!t.is_string()) co_return NewError("unexpected catalog answer");
      tags.emplace_back(t.get_string());
    }
  }
  co_return out;
}

// An asio awaitable starts only when it is awaited, so the context and the service name are held
// by reference and must stay alive until it completes.
boost::asio::awaitable<Result<std::vector<ServiceEntry>>> Client::HealthService(
    const Context& ctx, const std::string& service) {
  // The name must remain one path segment: "/" is not among the pchars, so "a/b" is sent as
  // "a%2Fb".
  auto body =
      co_await Get(ctx, "/v1/health/service/" + boost::urls::encode(service, boost::urls::pchars));
  if (!body) co_return body.error();
  auto v = json::Parse(*body);
  if (!v) co_return v.error();
  std::vector<ServiceEntry> entries;
  if (auto err = json::ReadArray(*v, "ServiceEntry", entries, ReadEntry)) co_return err;
  co_return entries;
}

}  // namespace quorvex::common::consul
