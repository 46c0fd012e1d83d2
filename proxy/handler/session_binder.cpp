#include "proxy/handler/session_binder.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/runtime/io_pool.hpp"
#include "proxy/handler/mcp_answers.hpp"

namespace quorvex::proxy::handler {

namespace asio = boost::asio;
namespace logf = common::logger;

namespace {

// Restarts the session's time to live where the save of an unchanged record would have; the
// request does not wait for it.
asio::awaitable<void> Touch(std::shared_ptr<service::SessionManager> sessions, logf::Logger logger,
                            std::string id) {
  if (auto err = co_await sessions->TouchSession(common::Context::Background(), id)) {
    logger.Warn("Failed to update session metadata",
                {logf::String("session_id", id), logf::Err(err)});
  }
}

// The capabilities a client declares in its `initialize`; nullopt for any other message.
std::optional<boost::json::object> DeclaredCapabilities(const Request& req) {
  if (req.Method != "initialize" || !req.Params || !req.Params->is_object()) return std::nullopt;
  const auto* caps = req.Params->as_object().if_contains("capabilities");
  if (!caps || !caps->is_object()) return std::nullopt;
  return caps->get_object();
}

}  // namespace

SessionBinder::SessionBinder(logf::Logger logger, std::shared_ptr<service::SessionManager> sessions)
    : logger_(std::move(logger)), sessions_(std::move(sessions)) {}

boost::asio::awaitable<common::Result<service::StoredSession>> SessionBinder::LoadOwn(
    const common::Context& ctx, common::http::RequestContext& c, const std::string& id,
    const common::auth::Claims& claims, const std::optional<boost::json::value>& requestID) {
  auto loaded = co_await sessions_->LoadSession(ctx, id);
  if (loaded && loaded->Session.UserID == claims.UserID) co_return loaded;
  // Someone else's session reads exactly like one that does not exist.
  auto err = loaded ? common::Errorf("{}: {}", service::ErrSessionNotFound, id) : loaded.error();
  logger_.Error("error while getting session", {logf::Err(err)});
  if (common::Is(err, service::ErrSessionNotFound)) {
    WriteJSONRPCError(c, requestID, kSessionNotFound, "Session not found");
  } else {
    WriteJSONRPCError(c, requestID, kInternalError, "Failed to load session");
  }
  co_return err;
}

boost::asio::awaitable<common::Result<service::StoredSession>> SessionBinder::Bind(
    const common::Context& ctx, common::http::RequestContext& c, const common::auth::Claims& claims,
    const Request& req) {
  const std::string_view header = c.GetHeader("Mcp-Session-Id");
  const auto& groups = claims.Group;
  auto capabilities = DeclaredCapabilities(req);

  if (header.empty()) {
    // The token's groups and the client's capabilities go into the new session's first (and
    // only) write.
    auto created =
        co_await sessions_->CreateSession(ctx, claims.UserID, groups, std::move(capabilities));
    if (!created) {
      logger_.Error("error while creating session", {logf::Err(created.error())});
      WriteJSONRPCError(c, req.ID, kSessionCreateFailed, "Failed to create session");
      co_return created.error();
    }
    co_return service::StoredSession{std::move(*created), {}};
  }

  auto loaded = co_await LoadOwn(ctx, c, std::string(header), claims, req.ID);
  if (!loaded) co_return loaded.error();

  const bool newGroups = !groups.empty() && loaded->Session.Groups != groups;
  const bool newCapabilities = capabilities && loaded->Session.ClientCapabilities != capabilities;
  if (newGroups || newCapabilities) {
    // A compare-and-set of these parts alone: an elicitation saved meanwhile by another request
    // of the session stays.
    auto saved = co_await sessions_->ModifySession(ctx, *loaded, [&](model::Session& s) {
      if (!groups.empty()) s.Groups = groups;
      if (capabilities) s.ClientCapabilities = capabilities;
      return true;
    });
    if (saved) {
      loaded->Session = std::move(*saved);
    } else {
      logger_.Warn("Failed to update session metadata",
                   {logf::String("session_id", loaded->Session.ID), logf::Err(saved.error())});
      if (!groups.empty()) loaded->Session.Groups = groups;
      if (capabilities) loaded->Session.ClientCapabilities = std::move(capabilities);
    }
  } else if (!groups.empty() && sessions_->TouchDue(loaded->Session.ID)) {
    // Saving the record unchanged would only restart its time to live.
    common::runtime::Spawn(co_await asio::this_coro::executor,
                           Touch(sessions_, logger_, loaded->Session.ID));
  }
  co_return std::move(*loaded);
}

}  // namespace quorvex::proxy::handler
