#include "proxy/handler/transport.hpp"

namespace quorvex::proxy::handler {

Transport::Transport(common::logger::Logger logger, common::config::Server server,
                     config::AuthConfig authConfig)
    : logger_(std::move(logger)), server_(std::move(server)), authConfig_(std::move(authConfig)) {}

void Transport::SetupRoutes(common::http::Router& router) {
  router.GET("/health", [this](common::http::RequestContext& c) { return handleHealth(c); });
}

boost::asio::awaitable<void> Transport::handleHealth(common::http::RequestContext& c) {
  c.String(200, "OK");
  co_return;
}

}  // namespace quorvex::proxy::handler
