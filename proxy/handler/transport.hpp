// Owner of the proxy's route table.
#pragma once

#include "common/config/sections.hpp"
#include "common/http/request_context.hpp"
#include "common/http/router.hpp"
#include "common/logger/logger.hpp"
#include "proxy/config/config.hpp"

namespace quorvex::proxy::handler {

class Transport {
 public:
  Transport(common::logger::Logger logger, common::config::Server server,
            config::AuthConfig authConfig);

  // Registers the route table, in its fixed order.
  void SetupRoutes(common::http::Router& router);

  // Liveness: 200 "OK" whenever the process serves; no dependency is checked.
  boost::asio::awaitable<void> handleHealth(common::http::RequestContext& c);

 private:
  common::logger::Logger logger_;
  common::config::Server server_;
  config::AuthConfig authConfig_;
};

}  // namespace quorvex::proxy::handler
