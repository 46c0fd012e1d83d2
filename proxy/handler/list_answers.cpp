/*
 * Answers the four MCP list calls by writing the items the caller may see straight into JSON text.
 * Each public method holds a static ListKind with its names, texts and ProxyService query, and
 * hands it to the shared template itemsList. That one checks the session first, then runs the
 * query, then joins the shared entries, already encoded, with the user's own, encoded on the spot.
 * A registry view carried by the session scope is passed to the query when it was read for the
 * same user and list.
 */
#include "proxy/handler/list_answers.hpp"

#include <boost/json/object.hpp>

#include "common/auth/user_context.hpp"
#include "proxy/handler/mcp_session.hpp"

namespace quorvex::proxy::handler {

namespace asio = boost::asio;
namespace logf = common::logger;
using common::protocol::ErrorResponse;

ListAnswers::ListAnswers(logf::Logger logger, std::shared_ptr<service::SessionManager> sessions,
                         std::shared_ptr<service::ProxyService> userService,
                         config::AuthConfig auth)
    : logger_(std::move(logger)),
      sessions_(std::move(sessions)),
      userService_(std::move(userService)),
      auth_(std::move(auth)) {}

// What sets one list apart from another. `member` does double duty: it is the key written into the
// answer and the value itemsList compares to choose the view flags, so its spelling must agree
// with both uses.
template <class T>
struct ListAnswers::ListKind {
  std::string_view member;  // "tools", "prompts", "resources", "resourceTemplates"
  std::string_view context;
  std::string_view noSessionID;
  std::string_view sessionFailed;
  std::string_view listFailed;
  std::string_view errorMessage;
  // Called through the pointer on userService_; the second argument may be null, which means that
  // no view is at hand.
  asio::awaitable<common::Result<service::VisibleItems<T>>> (service::ProxyService::*visible)(
      const common::Context&, const service::RegistryView*);
};

// Builds the answer for one kind. `ctx`, `req` and `scope` are held by reference across the
// suspensions, so they must live until the returned awaitable has finished.
template <class T>
asio::awaitable<common::Result<Message>> ListAnswers::itemsList(const common::Context& ctx,
                                                                const Request& req,
                                                                const MCPSession& scope,
                                                                const ListKind<T>& kind) {
  const std::string_view id = scope.ID;
  // Without a session ID there is nothing to look up, so the call is refused before the session
  // manager is asked.
  if (id.empty()) {
    logger_.Error(kind.noSessionID);
    co_return AuthorizationError(logger_, auth_, req, common::NewError("authorization required"),
                                 kind.context);
  }
  // The session has to load for the answer to go on, but afterwards only its user ID is used, in
  // the log of a failed query. The user whose view is compared comes from the context.
  auto s = co_await SessionOf(ctx, scope, *sessions_);
  if (!s) {
    logger_.Error(kind.sessionFailed, {logf::String("session_id", id), logf::Err(s.error())});
    co_return AuthorizationError(logger_, auth_, req,
                                 common::Errorf("session validation failed: {}", s.error()),
                                 kind.context);
  }
  // The registry as the endpoint read it for this request, when it did.
  const service::RegistryView* read = nullptr;
  const auto* user = common::auth::UserOf(ctx);
  // All three conditions must hold, or `read` stays null: a view exists, the context names a user,
  // and the view was requested for that user and this single list. For "tools" the flags are true,
  // false, false, false. Comparing the whole request keeps a view of another user or another list
  // out of the answer.
  if (scope.View && user &&
      scope.ViewFor == service::ListView(user->ID, kind.member == "tools", kind.member == "prompts",
                                         kind.member == "resources",
                                         kind.member == "resourceTemplates")) {
    read = scope.View.get();
  }
  auto visible = co_await ((*userService_).*kind.visible)(ctx, read);
  if (!visible) {
    logger_.Error(kind.listFailed,
                  {logf::String("user_id", s->UserID), logf::Err(visible.error())});
    co_return Message(ErrorResponse(req.ID, kInternalError, std::string(kind.errorMessage)));
  }

  // {"<kind>":[...]}: the shared items' entries were encoded when their list was read.
  const auto& shared = *visible->Shared;
  // An upper bound for the frame: "resourceTemplates" gives 17 + 8 = 25, while the empty answer
  // {"resourceTemplates":[]} takes 24 bytes. Every shared entry then counts with a comma.
  std::size_t size = kind.member.size() + 8;
  for (auto i : visible->SharedKept) size += shared.MCPEntries[i].size() + 1;
  // Room for the answer's other members too: the encoder writes them around this buffer.
  std::string result;
  result.reserve(size + visible->Own.size() * 256 + 256);
  result += "{\"";
  result += kind.member;
  result += "\":[";
  // Stays true until the first entry of either loop is written, so a caller with only own items
  // gets no leading comma, and a caller with no items gets an empty array.
  bool first = true;
  for (auto i : visible->SharedKept) {
    if (!first) result += ',';
    first = false;
    result += shared.MCPEntries[i];
  }
  for (const auto& item : visible->Own) {
    if (!first) result += ',';
    first = false;
    model::AppendMCPEntry(item, result);
  }
  result += "]}";

  // The text is moved in as the finished result, so it is not parsed or copied here.
  co_return Message(common::protocol::RawResultResponse(req.ID, std::move(result)));
}

// The kind is static because itemsList takes it by reference; the literals behind its views last
// as long as the program.
asio::awaitable<common::Result<Message>> ListAnswers::Tools(const common::Context& ctx,
                                                            const Request& req,
                                                            const MCPSession& scope) {
  static const ListKind<model::Tool> kind{"tools",
                                          "method:tools/list",
                                          "Session ID not found in context for tools list",
                                          "Failed to get session for tools list",
                                          "Failed to get tools for user",
                                          "Failed to get tools",
                                          &service::ProxyService::VisibleTools};
  co_return co_await itemsList(ctx, req, scope, kind);
}

asio::awaitable<common::Result<Message>> ListAnswers::Prompts(const common::Context& ctx,
                                                              const Request& req,
                                                              const MCPSession& scope) {
  static const ListKind<model::Prompt> kind{"prompts",
                                            "method:prompts/list",
                                            "Session ID not found in context for prompts list",
                                            "Failed to get session for prompts list",
                                            "Failed to get prompts for user",
                                            "Failed to get prompts",
                                            &service::ProxyService::VisiblePrompts};
  co_return co_await itemsList(ctx, req, scope, kind);
}

asio::awaitable<common::Result<Message>> ListAnswers::Resources(const common::Context& ctx,
                                                                const Request& req,
                                                                const MCPSession& scope) {
  static const ListKind<model::Resource> kind{"resources",
                                              "method:resources/list",
                                              "Session ID not found in context for resources list",
                                              "Failed to get session for resources list",
                                              "Failed to get resources for user",
                                              "Failed to get resources",
                                              &service::ProxyService::VisibleResources};
  co_return co_await itemsList(ctx, req, scope, kind);
}

// The JSON member is "resourceTemplates" although the method is spelled
// "resources/templates/list"; the two are not interchangeable.
asio::awaitable<common::Result<Message>> ListAnswers::ResourceTemplates(const common::Context& ctx,
                                                                        const Request& req,
                                                                        const MCPSession& scope) {
  static const ListKind<model::ResourceTemplate> kind{
      "resourceTemplates",
      "method:resources/templates/list",
      "Session ID not found in context for resource templates list",
      "Failed to get session for resource templates list",
      "Failed to get resource templates for user",
      "Failed to get resource templates",
      &service::ProxyService::VisibleResourceTemplates};
  co_return co_await itemsList(ctx, req, scope, kind);
}

}  // namespace quorvex::proxy::handler
