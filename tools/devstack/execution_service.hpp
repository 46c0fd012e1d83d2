// The execution service stand-in: starts and stops demo MCP servers on request and announces
// each change on the lifecycle streams, as the platform's execution service does.
//
// Instances run in this process, each a `DemoMcpHost` with a listener of its own on a free port
// of `InstanceHost` (in-process rather than child processes: nothing to reap, and a stop is
// complete when the call returns).
//
// Control API (JSON bodies; errors are {"error": text}):
//   GET /health           200 "OK"
//   GET /servers          200 {"servers": [{"server": <record>, "mode": "json"|"sse"}, ...]}
//   POST /servers         starts an instance and publishes its start event; 201 with
//                         {"server": <record>, "mode", "event_id"}. Body: "name" (required,
//                         letters, digits, ".", "_", "-"), "id" (default a random UUID),
//                         "groups", "requires_secrets", "secrets_required_for",
//                         "secret_template", "adapters" (the record's fields), and for the demo
//                         server "mode" ("json" default, or "sse"), "require_header",
//                         "require_query" (default: the template's first header / query
//                         parameter secret), "prefix", "platforms", "elicitation_timeout".
//                         400 for a bad body, 409 when the name is in use, 502 when the event
//                         could not be published (the instance is stopped again).
//   DELETE /servers/:name stops the instance and publishes its stop event; 200 with
//                         {"server": {"id", "name", "stopped_at"}}; 404 when unknown; 502 when
//                         the event could not be published (the instance is stopped anyway).
//
// The start event's record is the request's with "is_available" true, "endpoint_urls" the
// instance's base URL, "last_heartbeat" now and "is_quorvex_instance" false.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors/error.hpp"
#include "common/http/router.hpp"
#include "common/logger/logger.hpp"
#include "common/runtime/io_pool.hpp"
#include "proxy/model/server.hpp"
#include "tools/devstack/demo_mcp_host.hpp"
#include "tools/devstack/execution_publisher.hpp"

namespace quorvex::devstack {

// "a server with this name is already running"
extern const common::Error ErrServerExists;
// "no such server"
extern const common::Error ErrUnknownServer;
// "failed to publish lifecycle event"
extern const common::Error ErrPublishFailed;

// What POST /servers asks for.
struct InstanceSpec {
  proxy::model::ServerStartedEvent Record;
  DemoMcpOptions Demo;
};

// Reads a POST /servers body; errors name the offending member.
common::Result<InstanceSpec> ParseInstanceSpec(const boost::json::value& body);

struct ExecutionOptions {
  // Where instances listen (and the host of their endpoint URLs).
  std::string InstanceHost = "127.0.0.1";
  // Time given to requests in flight when an instance stops.
  common::Nanos StopGrace = std::chrono::seconds(2);
  // Limit of each publish.
  common::Nanos PublishTimeout = std::chrono::seconds(5);
};

struct RunningInstance {
  proxy::model::ServerStartedEvent Record;
  AnswerMode Mode = AnswerMode::JSON;
  std::string EventID;  // the start event's stream entry
};

class ExecutionService {
 public:
  // The pool, the publisher and the logger's outputs must outlive the service.
  ExecutionService(common::runtime::IoPool& pool, LifecyclePublisher& publisher,
                   common::logger::Logger logger, ExecutionOptions options = {});
  ~ExecutionService();
  ExecutionService(const ExecutionService&) = delete;
  ExecutionService& operator=(const ExecutionService&) = delete;

  void RegisterRoutes(common::http::Router& router);

  // Must run on one of the pool's executors.
  boost::asio::awaitable<common::Result<RunningInstance>> StartServer(InstanceSpec spec);
  boost::asio::awaitable<common::Result<proxy::model::ServerStopEvent>> StopServer(
      std::string name);
  // Stops every instance, publishing their stop events (at process end).
  boost::asio::awaitable<void> StopAll();

  std::vector<RunningInstance> Servers() const;

 private:
  struct Entry {
    RunningInstance info;
    std::unique_ptr<DemoMcpHost> host;  // null while the instance is starting
  };

  common::runtime::IoPool& pool_;
  LifecyclePublisher& publisher_;
  common::logger::Logger logger_;
  ExecutionOptions options_;

  mutable std::mutex mu_;
  std::map<std::string, Entry> instances_;
};

}  // namespace quorvex::devstack
