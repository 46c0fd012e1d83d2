// Runs the HTTP checks of the Consul stand-in: GET the check's URL every interval; 2xx is
// "passing", 429 "warning", any other status or no answer "critical", as Consul's agent does.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "common/context/context.hpp"
#include "common/http/client.hpp"
#include "common/logger/logger.hpp"
#include "tools/devstack/consul_catalog.hpp"

namespace quorvex::devstack {

class ConsulHttpChecker {
 public:
  ConsulHttpChecker(ConsulCatalog& catalog, common::logger::Logger logger);

  // Probes due checks, one after another, until `ctx` is cancelled. Must end before the
  // io_context it runs on is destroyed (the HTTP client lives in it).
  boost::asio::awaitable<void> Run(common::Context ctx);
  // The probe of one check.
  boost::asio::awaitable<void> Probe(common::Context ctx, ConsulHttpProbe probe);

 private:
  ConsulCatalog& catalog_;
  common::logger::Logger logger_;
  common::http::Client client_;
};

}  // namespace quorvex::devstack
