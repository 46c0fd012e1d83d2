/*
 * Probes four kinds of dependency and waits for each to become ready. Every check makes one
 * attempt with a client of its own and turns the outcome into an Error, where an empty one means
 * ready. The wait functions wrap a check in a lambda and leave the repetition, pauses and time
 * limit to `RetryWithBackoff`.
 */
#include "common/readiness/wait.hpp"

#include <boost/url/parse.hpp>

#include "common/consul/client.hpp"
#include "common/http/client.hpp"
#include "common/redis/client.hpp"
#include "common/vault/client.hpp"

namespace quorvex::common::readiness {

boost::asio::awaitable<Error> CheckHTTPService(const Context& attempt, const std::string& baseURL) {
  const std::string url = baseURL + "/health";
  // A malformed URL is reported before any client is built. It counts as an ordinary failed
  // attempt, so the wait still retries it until its time is up.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) {
    co_return Errorf("failed to create request: {}",
                     Errorf("parse \"{}\": {}", url, parsed.error().message()));
  }
  http::ClientOptions opts;
  // Shorter than the default 10-second attempt limit, which still applies through `attempt` when
  // less time than this remains.
  opts.Timeout = std::chrono::seconds(5);
  http::Client client(opts);
  http::ClientRequest req;
  req.URL = url;
  auto resp = co_await client.Do(attempt, std::move(req));
  if (!resp) co_return Errorf("failed to connect: {}", resp.error());
  // Only 200 counts as ready; another success code such as 204 is a failure too.
  if (resp->StatusCode != 200) co_return Errorf("unhealthy status code: {}", resp->StatusCode);
  co_return Error();
}

boost::asio::awaitable<Error> CheckConsul(const std::string& address, const std::string& token) {
  consul::ClientConfig cfg;
  cfg.Address = address;
  cfg.Token = token;
  auto client = consul::NewClient(cfg);
  if (!client) co_return Errorf("failed to create consul client: {}", client.error());
  // Not bound to the attempt: only the client's own request limit applies.
  auto leader = co_await (*client)->StatusLeader(Context::Background());
  if (!leader) co_return Errorf("failed to connect to consul cluster: {}", leader.error());
  co_return Error();
}

// `NewClient` pings the server before it returns, so getting a client already proves that Redis
// answers. The client exists just for this probe and is closed at once; the result of that first
// `Close` is an empty error, which reports success.
boost::asio::awaitable<Error> CheckRedis(const Context& attempt, const redis::RedisConfig& config) {
  auto client = co_await redis::NewClient(attempt, config);
  if (!client) co_return Errorf("failed to connect: {}", client.error());
  co_return (*client)->Close();
}

boost::asio::awaitable<Error> CheckVault(const Context& attempt, const vault::Config& config) {
  auto client = vault::NewClient(config);
  if (!client) co_return Errorf("failed to create vault client: {}", client.error());
  auto health = co_await (*client)->Health(attempt);
  if (!health) co_return Errorf("failed to check vault health: {}", health.error());
  // A sealed Vault answers but is not ready, so this is an error and keeps the wait going until it
  // is unsealed or time runs out.
  if (health->Sealed) co_return NewError("vault is sealed");
  co_return Error();
}

// Parameters are taken by value because the coroutine may outlive the caller's arguments. The
// lambda keeps its own `baseURL`, which `CheckHTTPService` only references; the copy lives in
// `RetryWithBackoff`'s frame and so outlasts each attempt.
boost::asio::awaitable<Error> WaitForHTTPService(Context ctx, logger::Logger log,
                                                 std::string baseURL, std::string serviceName,
                                                 std::shared_ptr<RetryClock> clock) {
  co_return co_await RetryWithBackoff(
      ctx, serviceName,
      [baseURL](const Context& attempt) { return CheckHTTPService(attempt, baseURL); }, clock, {},
      std::move(log));
}

boost::asio::awaitable<Error> WaitForConsul(Context ctx, logger::Logger log, std::string address,
                                            std::string token, std::shared_ptr<RetryClock> clock) {
  // The lambda ignores the attempt's context because `CheckConsul` takes none.
  co_return co_await RetryWithBackoff(
      ctx, "Consul", [address, token](const Context&) { return CheckConsul(address, token); },
      clock, {}, std::move(log));
}

boost::asio::awaitable<Error> WaitForRedis(Context ctx, logger::Logger log,
                                           redis::RedisConfig config,
                                           std::shared_ptr<RetryClock> clock) {
  // `config` is captured by value, since `CheckRedis` holds a reference to it across its
  // suspensions.
  co_return co_await RetryWithBackoff(
      ctx, "Redis", [config](const Context& attempt) { return CheckRedis(attempt, config); }, clock,
      {}, std::move(log));
}

boost::asio::awaitable<Error> WaitForVault(Context ctx, logger::Logger log, vault::Config config,
                                           std::shared_ptr<RetryClock> clock) {
  // The empty braces select the default `RetryLimits`, as in the other waits.
  co_return co_await RetryWithBackoff(
      ctx, "Vault", [config](const Context& attempt) { return CheckVault(attempt, config); }, clock,
      {}, std::move(log));
}

}  // namespace quorvex::common::readiness
