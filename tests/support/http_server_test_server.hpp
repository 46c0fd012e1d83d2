// A `Server` with its router on a private I/O pool, listening on 127.0.0.1 at a free port, for
// server tests. Log entries of the server and the router are kept for inspection.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/runtime/io_pool.hpp"

namespace quorvex::testing {

// Runs `handler` on `c` on a private io_context, without a connection (no streaming).
void ServeDirect(common::http::Handler& handler, common::http::RequestContext& c);

// Keeps every encoded log entry.
class CapturingSink : public common::logger::Sink {
 public:
  void Write(std::string_view entry) override;
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A logger at debug level writing JSON lines into `sink`.
common::logger::Logger CaptureLogger(std::shared_ptr<CapturingSink> sink);

class TestHTTPServer {
 public:
  // `routes` registers the routes on the router before the server starts.
  explicit TestHTTPServer(std::function<void(common::http::Router&)> routes,
                          common::http::ServerOptions options = {}, std::size_t threads = 2);
  ~TestHTTPServer();

  std::uint16_t Port() const { return server_->Port(); }
  common::http::Server& Server() { return *server_; }
  common::runtime::IoPool& Pool() { return pool_; }

  // Stops the server with a deadline `grace` from now (from a non-I/O thread).
  common::Error Stop(std::chrono::milliseconds grace);
  // What Serve returned; waits for it at most `timeout`. nullopt while it still runs.
  std::optional<common::Error> ServeResult(std::chrono::milliseconds timeout);
  std::string Logs() const { return sink_->Text(); }
  // Outlives the server only while something of the server is still alive.
  std::weak_ptr<CapturingSink> LogSink() const { return sink_; }

 private:
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  common::runtime::IoPool pool_;
  common::http::Router router_;
  std::unique_ptr<common::http::Server> server_;
  std::future<common::Error> serve_;
  bool stopped_ = false;
};

}  // namespace quorvex::testing
