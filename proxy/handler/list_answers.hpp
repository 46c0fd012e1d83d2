// The list answers (`tools/list`, `prompts/list`, `resources/list`, `resources/templates/list`):
// the registry's items the caller may see, written as the answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "proxy/config/config.hpp"
#include "proxy/handler/mcp_answers.hpp"
#include "proxy/handler/mcp_session.hpp"
#include "proxy/service/service.hpp"
#include "proxy/service/sessions/session_manager.hpp"

namespace quorvex::proxy::handler {

// Holds no state that changes between calls: each list method gets its request, context and
// session scope as arguments and delegates to itemsList.
class ListAnswers {
 public:
  ListAnswers(common::logger::Logger logger, std::shared_ptr<service::SessionManager> sessions,
              std::shared_ptr<service::ProxyService> userService, config::AuthConfig auth);

  // The arguments are references used after suspension, so await the result while they are still
  // alive; this holds for the other list methods too.
  boost::asio::awaitable<common::Result<Message>> Tools(const common::Context& ctx,
                                                        const Request& req,
                                                        const MCPSession& scope);
  boost::asio::awaitable<common::Result<Message>> Prompts(const common::Context& ctx,
                                                          const Request& req,
                                                          const MCPSession& scope);
  boost::asio::awaitable<common::Result<Message>> Resources(const common::Context& ctx,
                                                            const Request& req,
                                                            const MCPSession& scope);
  boost::asio::awaitable<common::Result<Message>> ResourceTemplates(const common::Context& ctx,
                                                                    const Request& req,
                                                                    const MCPSession& scope);

 private:
  // Only declared here and defined in the source file, as is itemsList below. Both can therefore
  // be instantiated only there, where the public methods do it.
  template <class T>
  struct ListKind;
  template <class T>
  boost::asio::awaitable<common::Result<Message>> itemsList(const common::Context& ctx,
                                                            const Request& req,
                                                            const MCPSession& scope,
                                                            const ListKind<T>& kind);

  common::logger::Logger logger_;
  // Used to load the session named by the scope before a list is read.
  std::shared_ptr<service::SessionManager> sessions_;
  // Runs the query that decides which items the caller sees. It is dereferenced without a check,
  // so it must not be null.
  std::shared_ptr<service::ProxyService> userService_;
  // Goes into the authorization errors sent when the session ID is missing or the session does not
  // load.
  config::AuthConfig auth_;
};

}  // namespace quorvex::proxy::handler
