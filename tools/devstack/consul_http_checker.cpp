/*
 * Keeps HTTP checks up to date by polling the catalog. Run asks DueProbes for what is due, and
 * Probe fetches each URL, turns the answer into a status and writes it back with UpdateCheck.
 * Probes run one at a time, so a slow target delays those behind it by up to its timeout.
 */
#include "tools/devstack/consul_http_checker.hpp"

#include <fmt/format.h>

#include "common/runtime/io_pool.hpp"

namespace quorvex::devstack {
namespace {

namespace logger = common::logger;

// Pause between passes over the catalog; a check with a shorter interval is still probed at most
// once per pass.
constexpr auto kTick = std::chrono::milliseconds(200);

common::http::ClientOptions ProbeClientOptions() {
  common::http::ClientOptions opts;
  opts.Name = "consul check";
  // Every probe on a new connection, as an agent's check does.
  opts.MaxIdleConnsPerOrigin = 0;
  return opts;
}

}  // namespace

ConsulHttpChecker::ConsulHttpChecker(ConsulCatalog& catalog, logger::Logger logger)
    : catalog_(catalog), logger_(std::move(logger)), client_(ProbeClientOptions()) {}

boost::asio::awaitable<void> ConsulHttpChecker::Run(common::Context ctx) {
  while (!ctx.Done()) {
    for (auto& probe : catalog_.DueProbes(ConsulCatalog::Clock::now())) {
      if (ctx.Done()) co_return;
      co_await Probe(ctx, std::move(probe));
    }
    if (co_await common::runtime::SleepFor(ctx, kTick)) co_return;
  }
}

boost::asio::awaitable<void> ConsulHttpChecker::Probe(common::Context ctx, ConsulHttpProbe probe) {
  common::http::ClientRequest req;
  req.URL = probe.URL;
  auto resp = co_await client_.Do(ctx.WithTimeout(probe.Timeout), std::move(req));
  // After cancellation the failed request says nothing about the target, so the check keeps its
  // last status.
  if (ctx.Done()) co_return;
  std::string status = "critical";
  std::string output;
  if (!resp) {
    output = resp.error().Message();
  } else {
    int code = resp->StatusCode;
    if (code >= 200 && code < 300) {
      status = "passing";
    } else if (code == 429) {
      status = "warning";
    }
    output = fmt::format("HTTP GET {}: {} Output: {}", probe.URL, code, resp->Body.substr(0, 512));
  }
  // The check may have been deregistered meanwhile; that is not an error of the probe.
  if (!catalog_.UpdateCheck(probe.CheckID, status, output)) {
    logger_.Debug("Check probed",
                  {logger::String("check_id", probe.CheckID), logger::String("status", status)});
  }
}

}  // namespace quorvex::devstack
