#include "common/middleware/recovery.hpp"

#include <boost/system/system_error.hpp>
#include <string>
#include <system_error>

#include "common/errors/app_error.hpp"
#include "common/middleware/error_handler.hpp"
#include "common/utils/strings.hpp"

namespace quorvex::common::middleware {
namespace {

// The exception's text: its what(), the text itself when text was thrown.
std::string FailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "unknown exception";
  }
}

bool BrokenConnectionText(std::string_view what) {
  auto lower = utils::ToLowerASCII(what);
  return lower.find("broken pipe") != std::string::npos ||
         lower.find("connection reset by peer") != std::string::npos;
}

// A system error of the connection the client broke.
bool IsBrokenPipe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return BrokenConnectionText(e.code().message());
  } catch (const std::system_error& e) {
    return BrokenConnectionText(e.code().message());
  } catch (...) {
    return false;
  }
}

boost::asio::awaitable<void> Recover(const RecoveryConfig& config, http::RequestContext& c) {
  std::exception_ptr failure;
  try {
    co_await c.Next();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // No later filter may run once the chain has been unwound.
  c.Abort();
  if (config.CustomRecoveryHandler && config.CustomRecoveryHandler(c, failure)) co_return;

  Error err = config.HandleBrokenPipe && IsBrokenPipe(failure)
                  ? NewError("broken pipe")
                  : errors::NewInternalError("An unexpected error occurred",
                                             NewError(FailureText(failure)));
  c.AddError(err);
  if (c.Written()) {
    // A half-sent stream cannot be repaired: the connection is cut instead of ending the
    // stream as if it were complete.
    if (c.Streaming()) c.FailStream(err);
    co_return;
  }
  ErrorHandlerConfig answer;
  answer.Debug = config.Debug;
  answer.Logger = config.Logger;
  HandleError(c, answer, err);
}

}  // namespace

http::HandlerFunc Recovery(RecoveryConfig config) {
  auto settings = std::make_shared<const RecoveryConfig>(std::move(config));
  return [settings](http::RequestContext& c) { return Recover(*settings, c); };
}

}  // namespace quorvex::common::middleware
