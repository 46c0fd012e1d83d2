// Waiting at start until each dependency answers: the execution service, Consul, Redis, Vault.
// Each wait retries its check with back-off for at most three minutes (`RetryWithBackoff`),
// logging every failed attempt on `log`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/readiness/retry.hpp"
#include "common/redis/redis_config.hpp"
#include "common/vault/vault_config.hpp"

namespace quorvex::common::readiness {

// Until GET <baseURL>/health answers 200.
boost::asio::awaitable<Error> WaitForHTTPService(Context ctx, logger::Logger log,
                                                 std::string baseURL, std::string serviceName,
                                                 std::shared_ptr<RetryClock> clock = nullptr);
// Until the Consul cluster names its leader (any answer, even an empty one).
boost::asio::awaitable<Error> WaitForConsul(Context ctx, logger::Logger log, std::string address,
                                            std::string token,
                                            std::shared_ptr<RetryClock> clock = nullptr);
// Until a client built as the application builds its own answers PING.
boost::asio::awaitable<Error> WaitForRedis(Context ctx, logger::Logger log,
                                           redis::RedisConfig config,
                                           std::shared_ptr<RetryClock> clock = nullptr);
// Until Vault answers its health query unsealed.
boost::asio::awaitable<Error> WaitForVault(Context ctx, logger::Logger log, vault::Config config,
                                           std::shared_ptr<RetryClock> clock = nullptr);

// The checks themselves, one attempt each.
boost::asio::awaitable<Error> CheckHTTPService(const Context& attempt, const std::string& baseURL);
boost::asio::awaitable<Error> CheckConsul(const std::string& address, const std::string& token);
boost::asio::awaitable<Error> CheckRedis(const Context& attempt, const redis::RedisConfig& config);
boost::asio::awaitable<Error> CheckVault(const Context& attempt, const vault::Config& config);

}  // namespace quorvex::common::readiness
