// A process-wide observer of the HTTP client's exchanges. The tracing layer installs one to give
// every upstream call a client span and to carry the trace context in the request's headers.
// Without an observer an exchange pays one atomic load and a branch.
#pragma once

#include <memory>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/http/client.hpp"

namespace quorvex::common::http {

// One observed exchange; `End` is called once, when the answer head has arrived or the exchange
// failed (a streamed body is not waited for).
class ObservedExchange {
 public:
  virtual ~ObservedExchange() = default;
  // `status` is 0 when `err` is set.
  virtual void End(int status, const Error& err) = 0;
};

class ExchangeObserver {
 public:
  virtual ~ExchangeObserver() = default;
  // Called before `req` is sent; may add headers to it.
  virtual std::unique_ptr<ObservedExchange> Begin(const Context& ctx, ClientRequest& req) = 0;
};

// Installs `observer` (null removes it).
void SetExchangeObserver(std::shared_ptr<ExchangeObserver> observer);
// The installed observer, or null.
std::shared_ptr<ExchangeObserver> CurrentExchangeObserver();

}  // namespace quorvex::common::http
