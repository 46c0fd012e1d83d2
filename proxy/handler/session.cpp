// Binding an MCP request to the caller's client session.
#include <boost/asio/this_coro.hpp>

#include "common/runtime/io_pool.hpp"
#include "proxy/handler/transport.hpp"

namespace quorvex::proxy::handler {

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

}  // namespace

boost::asio::awaitable<common::Result<service::StoredSession>> Transport::handleSession(
    const common::Context& ctx, common::http::RequestContext& c, const common::auth::Claims& claims,
    const Request& req) {
  const std::string_view header = c.GetHeader("Mcp-Session-Id");
  const auto& groups = claims.Group;

  if (header.empty()) {
    // The token's groups go into the new session's first (and only) write.
    auto created = co_await sessionManager_->CreateSession(ctx, claims.Subject, groups);
    if (!created) {
      logger_.Error("error while creating session", {logf::Err(created.error())});
      writeJSONRPCError(c, req.ID, kSessionCreateFailed, "Failed to create session");
      co_return created.error();
    }
    co_return service::StoredSession{std::move(*created), {}};
  }

  auto loaded = co_await sessionManager_->LoadSession(ctx, std::string(header));
  common::Error err;
  if (!loaded) {
    err = loaded.error();
  } else if (loaded->Session.UserID != claims.Subject) {
    // Someone else's session reads exactly like one that does not exist.
    err = common::Errorf("session not found: {}", header);
  }
  if (err) {
    logger_.Error("error while getting session", {logf::Err(err)});
    writeJSONRPCError(c, req.ID, kSessionNotFound, "Session not found");
    co_return err;
  }

  if (!groups.empty()) {
    if (loaded->Session.Groups == groups) {
      // Saving the record unchanged would only restart its time to live.
      common::runtime::Spawn(co_await asio::this_coro::executor,
                             Touch(sessionManager_, logger_, loaded->Session.ID));
    } else {
      // A compare-and-set of the groups alone: an elicitation saved meanwhile by another request
      // of the session stays.
      auto saved = co_await sessionManager_->ModifySession(ctx, *loaded, [&](model::Session& s) {
        s.Groups = groups;
        return true;
      });
      if (saved) {
        loaded->Session = std::move(*saved);
      } else {
        logger_.Warn("Failed to update session metadata",
                     {logf::String("session_id", loaded->Session.ID), logf::Err(saved.error())});
        loaded->Session.Groups = groups;
      }
    }
  }
  co_return std::move(*loaded);
}

}  // namespace quorvex::proxy::handler
