// Waiting for a dependency to answer, with exponential back-off.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"

namespace quorvex::common::readiness {

// A readiness check: success once the dependency answers. The context carries the attempt's
// deadline.
using HealthCheckFunc = std::function<boost::asio::awaitable<Error>(const Context&)>;

// The time source of the wait; tests substitute one that does not really wait.
class RetryClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~RetryClock() = default;
  virtual TimePoint Now() = 0;
  virtual boost::asio::awaitable<void> Sleep(std::chrono::nanoseconds d) = 0;
};

// The real clock.
std::shared_ptr<RetryClock> SteadyRetryClock();

struct RetryLimits {
  std::chrono::nanoseconds Overall = std::chrono::minutes(3);
  std::chrono::nanoseconds Attempt = std::chrono::seconds(10);
  std::chrono::nanoseconds InitialDelay = std::chrono::seconds(1);
  double Factor = 2;
  std::chrono::nanoseconds MaxDelay = std::chrono::seconds(30);
};

// Runs `check` until it succeeds or the overall limit passes. The pauses are 2, 4, 8, 16, 30,
// 30, ... seconds. Fails with "<name> not available after <elapsed> (last error: <error>)", or
// without the last error when no check ran. Every failed check that another one follows is
// logged on `log` at warning level ("Dependency not available, retrying": `service`, `attempt`,
// `error`, `retry_in`), so that a start that seems to hang tells why.
boost::asio::awaitable<Error> RetryWithBackoff(Context ctx, std::string name, HealthCheckFunc check,
                                               std::shared_ptr<RetryClock> clock = nullptr,
                                               RetryLimits limits = {},
                                               logger::Logger log = logger::Logger::Nop());

}  // namespace quorvex::common::readiness
