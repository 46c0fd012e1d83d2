// Assembles the usual configuration of a named service: the user's file (or, failing that, the
// example file "docker/<service>.example.yaml" below the working directory), then the "MCP_"
// environment variables.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/config/config.hpp"
#include "common/logger/logger.hpp"

namespace quorvex::common::config {

class ServiceConfigLoader {
 public:
  ServiceConfigLoader(std::string serviceName, logger::Logger logger)
      : serviceName(std::move(serviceName)), logger(std::move(logger)) {}

  // A loaded store. A missing or unusable user file and a missing example file are only
  // warnings; a file that exists but cannot be read or parsed is an error.
  Result<std::shared_ptr<Config>> Load(std::string_view userConfigPath) const;

 private:
  std::string serviceName;
  logger::Logger logger;
};

ServiceConfigLoader NewConfigLoader(std::string_view serviceName, logger::Logger logger);

}  // namespace quorvex::common::config
