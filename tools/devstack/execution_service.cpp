/*
 * Runs demo MCP servers on request and announces their starts and stops through the publisher. The
 * routes parse requests and turn errors into statuses; StartServer and StopServer do the work on
 * `instances_`, keyed by name and guarded by `mu_`. A start first reserves the name with an entry
 * that has no host and fills it in after the event is published, so an entry without a host means
 * "still starting", and listing and stopping pass over it. The lock is never held across a
 * co_await.
 */
#include "tools/devstack/execution_service.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <utility>

#include "common/json/decode.hpp"
#include "common/json/json.hpp"
#include "tools/devstack/identifiers.hpp"

namespace quorvex::devstack {

namespace asio = boost::asio;
namespace json = boost::json;
namespace http = common::http;
namespace logger = common::logger;
namespace model = proxy::model;

// The routes recognise these with common::Is to pick a status, so StartServer and StopServer pass
// them to Errorf as error values and not as text.
const common::Error ErrServerExists =
    common::NewError("a server with this name is already running");
const common::Error ErrUnknownServer = common::NewError("no such server");
const common::Error ErrPublishFailed = common::NewError("failed to publish lifecycle event");

namespace {

// The name is also the path segment of DELETE /servers/:name, so a character such as "/" must not
// get in.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '.' || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

void ErrorAnswer(http::RequestContext& c, int status, std::string_view text) {
  c.JSON(status, json::object{{"error", text}});
}

json::value InstanceJSON(const RunningInstance& r) {
  json::object o{{"server", model::ToJson(r.Record)}, {"mode", AnswerModeName(r.Mode)}};
  if (!r.EventID.empty()) o["event_id"] = r.EventID;
  return o;
}

}  // namespace

// Reads all fields first and looks at the reader's error once, before any value is used. Fields
// left out keep the defaults of the spec, except the id, which gets a random UUID, and the name,
// which is required.
common::Result<InstanceSpec> ParseInstanceSpec(const json::value& body) {
  if (!body.is_object()) return common::NewError("the body must be a JSON object");
  InstanceSpec spec;
  auto& rec = spec.Record;
  auto& demo = spec.Demo;
  std::string mode, timeout;
  std::optional<std::vector<std::string>> platforms;
  common::json::ObjectReader r(body, "server");
  r.String("name", rec.Name);
  r.String("id", rec.ID);
  r.Strings("groups", rec.Groups);
  r.Bool("requires_secrets", rec.RequiresSecrets);
  r.String("secrets_required_for", rec.SecretsRequiredFor);
  r.Member("secret_template", [&](const json::value& v) {
    common::vault::SecretTemplate t;
    auto err = common::vault::FromJson(v, t);
    if (!err) rec.SecretTemplate = std::move(t);
    return err;
  });
  r.OptionalStrings("adapters", rec.Adapters);
  r.String("mode", mode);
  r.String("require_header", demo.RequireHeader);
  r.String("require_query", demo.RequireQuery);
  r.String("prefix", demo.Prefix);
  r.OptionalStrings("platforms", platforms);
  r.String("elicitation_timeout", timeout);
  if (auto err = r.error()) return err;

  if (!ValidName(rec.Name)) {
    return common::NewError(
        "\"name\" is required: letters, digits, \".\", \"_\" and \"-\", at most 128");
  }
  if (rec.ID.empty()) rec.ID = RandomUUID();
  demo.Name = rec.Name;
  if (!mode.empty()) {
    auto m = ParseAnswerMode(mode);
    if (!m) return common::NewError("\"mode\" must be \"json\" or \"sse\"");
    demo.Mode = *m;
  }
  // Optional, so that a request without "platforms" keeps the default list.
  if (platforms) demo.Platforms = std::move(*platforms);
  if (!timeout.empty()) {
    auto d = common::ParseDuration(timeout);
    if (!d || d->count() <= 0) {
      return common::NewError("\"elicitation_timeout\" must be a positive duration (\"30s\")");
    }
    demo.ElicitationTimeout = *d;
  }
  // By default secret_check looks where the template says the secret goes.
  if (rec.SecretTemplate) {
    // A value from the request wins, then the first fitting secret, because each field is set only
    // while empty. With secrets for header "X-A", header "X-B" and query parameter "k", the result
    // is "X-A" and "k".
    for (const auto& s : rec.SecretTemplate->Secrets) {
      const auto& inj = s.Injection;
      if (demo.RequireHeader.empty() && inj.Method == "header" && !inj.HeaderName.empty()) {
        demo.RequireHeader = inj.HeaderName;
      }
      if (demo.RequireQuery.empty() && inj.Method == "query_param" && !inj.QueryParam.empty()) {
        demo.RequireQuery = inj.QueryParam;
      }
    }
  }
  return spec;
}

ExecutionService::ExecutionService(common::runtime::IoPool& pool, LifecyclePublisher& publisher,
                                   logger::Logger logger, ExecutionOptions options)
    : pool_(pool),
      publisher_(publisher),
      logger_(std::move(logger)),
      options_(std::move(options)) {}

ExecutionService::~ExecutionService() = default;

// The handlers capture `this`, so the service must outlive the requests the router serves.
void ExecutionService::RegisterRoutes(http::Router& router) {
  router.GET("/health", [](http::RequestContext& c) -> asio::awaitable<void> {
    c.String(200, "OK");
    co_return;
  });
  router.GET("/servers", [this](http::RequestContext& c) -> asio::awaitable<void> {
    json::array list;
    for (const auto& s : Servers()) list.push_back(InstanceJSON(s));
    c.JSON(200, json::object{{"servers", std::move(list)}});
    co_return;
  });
  router.POST("/servers", [this](http::RequestContext& c) -> asio::awaitable<void> {
    auto body = common::json::Parse(c.Request().body);
    if (!body) {
      ErrorAnswer(c, 400, "invalid JSON body: " + body.error().Message());
      co_return;
    }
    auto spec = ParseInstanceSpec(*body);
    if (!spec) {
      ErrorAnswer(c, 400, spec.error().Message());
      co_return;
    }
    auto started = co_await StartServer(std::move(*spec));
    if (!started) {
      const auto& err = started.error();
      // What remains for 500 is a host that could not start.
      int status = common::Is(err, ErrServerExists)    ? 409
                   : common::Is(err, ErrPublishFailed) ? 502
                                                       : 500;
      ErrorAnswer(c, status, err.Message());
      co_return;
    }
    c.JSON(201, InstanceJSON(*started));
  });
  router.DELETE("/servers/:name", [this](http::RequestContext& c) -> asio::awaitable<void> {
    auto stopped = co_await StopServer(std::string(c.Param("name")));
    if (!stopped) {
      const auto& err = stopped.error();
      // With 502 the server is already stopped and removed, only its event was not published;
      // repeating the DELETE gives 404.
      ErrorAnswer(c, common::Is(err, ErrUnknownServer) ? 404 : 502, err.Message());
      co_return;
    }
    c.JSON(200, model::ToJson(model::ServerStopMessage{*stopped}));
  });
}

asio::awaitable<common::Result<RunningInstance>> ExecutionService::StartServer(InstanceSpec spec) {
  // A copy, because `spec.Record` is moved from below while the name is still needed for the map,
  // the log and the error texts.
  const std::string name = spec.Record.Name;
  {
    std::lock_guard lock(mu_);
    // Reserves the name before the host starts: of two simultaneous requests for one name, the
    // second fails here without opening a port.
    if (!instances_.emplace(name, Entry{}).second) {
      co_return common::Errorf("{}: {}", ErrServerExists, name);
    }
  }
  // Gives the reservation back. Each failure after this point has to call it, or the name stays
  // taken with nothing to stop.
  auto forget = [this, &name] {
    std::lock_guard lock(mu_);
    instances_.erase(name);
  };

  auto log = logger_.With({logger::String("server_name", name)});
  auto host = std::make_unique<DemoMcpHost>(pool_, spec.Demo, log);
  // Port 0 lets the system choose a free port, so the URL is read only after Start.
  if (auto err = co_await host->Start(options_.InstanceHost + ":0")) {
    forget();
    co_return common::Errorf("failed to start server {}: {}", name, err);
  }

  RunningInstance info;
  info.Mode = spec.Demo.Mode;
  info.Record = std::move(spec.Record);
  info.Record.IsAvailable = true;
  info.Record.EndpointURLs = {host->URL()};
  info.Record.LastHeartbeat = std::chrono::system_clock::now();
  info.Record.IsQuorvexInstance = false;

  // Built on the background context, so the publish is bounded by its own timeout and not tied to
  // the HTTP request.
  auto ctx = common::Context::Background().WithTimeout(options_.PublishTimeout);
  // Published while the entry still has no host: StopServer cannot find the instance yet, so its
  // stop event cannot come before its start event.
  auto event_id = co_await publisher_.PublishStarted(ctx, info.Record);
  if (!event_id) {
    log.Error("Failed to publish server start event", {logger::Err(event_id.error())});
    // Stopped before the name is released, so that no successor of the same name starts beside it.
    co_await host->Stop(options_.StopGrace);
    forget();
    co_return common::Errorf("{}: {}", ErrPublishFailed, event_id.error());
  }
  info.EventID = *event_id;
  log.Info("Server started",
           {logger::String("server_id", info.Record.ID), logger::String("endpoint", host->URL()),
            logger::String("mode", AnswerModeName(info.Mode))});
  {
    std::lock_guard lock(mu_);
    // Finds the reserved entry: StopServer skips entries without a host, so nothing has removed
    // it. The host is moved in last, after its URL was logged.
    auto& entry = instances_[name];
    entry.info = info;
    entry.host = std::move(host);
  }
  co_return info;
}

asio::awaitable<common::Result<model::ServerStopEvent>> ExecutionService::StopServer(
    std::string name) {
  Entry entry;
  {
    std::lock_guard lock(mu_);
    auto it = instances_.find(name);
    // An instance still starting is not there yet.
    if (it == instances_.end() || !it->second.host) {
      co_return common::Errorf("{}: {}", ErrUnknownServer, name);
    }
    // Taking the entry out under the lock makes this call the sole owner of the host; a second
    // stop of the same name gets ErrUnknownServer.
    entry = std::move(it->second);
    instances_.erase(it);
  }
  co_await entry.host->Stop(options_.StopGrace);
  entry.host.reset();

  // The time is taken after the host is gone, so the event reports a finished stop.
  model::ServerStopEvent stop{entry.info.Record.ID, name, std::chrono::system_clock::now()};
  auto ctx = common::Context::Background().WithTimeout(options_.PublishTimeout);
  auto event_id = co_await publisher_.PublishStopped(ctx, stop);
  auto log = logger_.With({logger::String("server_name", name)});
  if (!event_id) {
    log.Error("Failed to publish server stop event", {logger::Err(event_id.error())});
    co_return common::Errorf("server stopped, but {}: {}", ErrPublishFailed, event_id.error());
  }
  log.Info("Server stopped", {logger::String("server_id", stop.ID)});
  co_return stop;
}

// Collects the names first, because StopServer takes the lock itself and erases from the map.
// Instances are stopped one after another, and one that is still starting is left out.
asio::awaitable<void> ExecutionService::StopAll() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, entry] : instances_) {
      if (entry.host) names.push_back(name);
    }
  }
  for (auto& name : names) {
    // A failed publish was logged by StopServer; the instance is stopped all the same.
    auto stopped = co_await StopServer(name);
    (void)stopped;
  }
}

// Returns copies, so that callers can use the list without the lock.
std::vector<RunningInstance> ExecutionService::Servers() const {
  std::lock_guard lock(mu_);
  std::vector<RunningInstance> out;
  for (const auto& [name, entry] : instances_) {
    if (entry.host) out.push_back(entry.info);
  }
  return out;
}

}  // namespace quorvex::devstack
