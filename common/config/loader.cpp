/*
 * Builds a ready-to-read store for one service by registering a file source and then the
 * environment source, and loading both. Problems found while choosing the file are logged and
 * skipped, whereas a failure during the final load is returned. With no usable file the store runs
 * on the environment alone.
 */
#include "common/config/loader.hpp"

#include "common/config/env_source.hpp"
#include "common/config/file_source.hpp"
#include "common/config/layered_config.hpp"

namespace quorvex::common::config {

namespace {
constexpr std::string_view kEnvPrefix = "MCP_";
}

ServiceConfigLoader NewConfigLoader(std::string_view serviceName, logger::Logger logger) {
  return ServiceConfigLoader(std::string(serviceName), std::move(logger));
}

Result<std::shared_ptr<Config>> ServiceConfigLoader::Load(std::string_view userConfigPath) const {
  using logger::Err;
  using logger::String;
  auto store = NewLayeredConfig();

  // True once the user's file is registered, which does not mean it was read. A file with broken
  // syntax, or a directory named "x.yaml", passes both checks below and fails in store->Load, with
  // no fallback to the example.
  bool userFileLoaded = false;
  if (!userConfigPath.empty()) {
    if (auto err = StatPath(userConfigPath)) {
      logger.Warn("User config file not found, falling back to example",
                  {String("service", serviceName), String("file", userConfigPath), Err(err)});
    } else if (auto source = NewFileSource(userConfigPath); !source.ok()) {
      logger.Warn(
          "Failed to load user config file",
          {String("service", serviceName), String("file", userConfigPath), Err(source.error())});
    } else {
      store->RegisterSource(*source);
      userFileLoaded = true;
      logger.Info("Using user configuration file",
                  {String("service", serviceName), String("file", userConfigPath)});
    }
  }

  // The example replaces the user's file and never lies beneath it, so keys the user leaves out
  // are not filled in from it.
  if (!userFileLoaded) {
    std::string examplePath = fmt::format("docker/{}.example.yaml", serviceName);
    if (auto err = StatPath(examplePath)) {
      logger.Warn("Example config file not found",
                  {String("service", serviceName), String("file", examplePath), Err(err)});
    } else if (auto source = NewFileSource(examplePath); !source.ok()) {
      logger.Warn(
          "Failed to load example config file",
          {String("service", serviceName), String("file", examplePath), Err(source.error())});
    } else {
      store->RegisterSource(*source);
      logger.Info("Using example configuration as default",
                  {String("service", serviceName), String("file", examplePath)});
    }
  }

  // Registered last so that its collected values override those of the file.
  store->RegisterSource(NewEnvSource(kEnvPrefix));
  logger.Debug("Registered environment variable source",
               {String("service", serviceName), String("prefix", kEnvPrefix)});

  if (auto err = store->Load()) {
    return Errorf("failed to load configuration for {}: {}", serviceName, err);
  }
  logger.Info("Configuration loaded successfully", {String("service", serviceName)});
  return std::shared_ptr<Config>(std::move(store));
}

}  // namespace quorvex::common::config
