/*
 * Runs a real HTTP server inside the test process on its own thread pool, with router and server
 * logging into a shared in-memory sink. The constructor returns once the server listens, and Serve
 * then runs in the background with its result held in a future. ServeDirect calls a handler
 * without any of this.
 */
#include "support/http_server_test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>

#include "support/run_sync.hpp"
#include "support/test_env.hpp"

namespace quorvex::testing {

namespace http = common::http;

void ServeDirect(http::Handler& handler, http::RequestContext& c) {
  RunHere(handler.ServeHTTP(c));
}

void CapturingSink::Write(std::string_view entry) {
  // Pool threads may log while the test reads.
  std::lock_guard lock(mu_);
  text_.append(entry);
}

std::string CapturingSink::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

common::logger::Logger CaptureLogger(std::shared_ptr<CapturingSink> sink) {
  common::logger::Config config;
  config.Level = "debug";
  auto logger = common::logger::Logger::NewWithSink(config, false, std::move(sink));
  if (!logger.ok()) throw std::runtime_error(logger.error().Message());
  return *logger;
}

// `sink_` must be declared before `router_`, whose initialiser uses it.
TestHTTPServer::TestHTTPServer(std::function<void(http::Router&)> routes,
                               http::ServerOptions options, std::size_t threads)
    : pool_(threads), router_(CaptureLogger(sink_)) {
  WarmStackTraces();
  routes(router_);
  // Replaces any address the caller gave; port 0 picks a free one.
  options.Addr = "127.0.0.1:0";
  server_ =
      std::make_unique<http::Server>(pool_, router_, std::move(options), CaptureLogger(sink_));
  // The pool has to run before RunOn, which waits for work on its context.
  pool_.Start();
  auto err = quorvex::testing::RunOn(pool_.Context(0), server_->Listen());
  if (err) throw std::runtime_error("listen failed: " + err.Message());
  serve_ = boost::asio::co_spawn(pool_.Context(0), server_->Serve(), boost::asio::use_future);
}

TestHTTPServer::~TestHTTPServer() {
  // Stop needs the pool's threads, so it comes before pool_.Stop().
  if (!stopped_) Stop(std::chrono::milliseconds(1000));
  pool_.Stop();
}

common::Error TestHTTPServer::Stop(std::chrono::milliseconds grace) {
  stopped_ = true;
  auto ctx = common::Context::Background().WithTimeout(grace);
  return quorvex::testing::RunOn(pool_.Context(0), server_->Stop(ctx));
}

std::optional<common::Error> TestHTTPServer::ServeResult(std::chrono::milliseconds timeout) {
  if (serve_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  // get() uses up the future, so call again only after a nullopt.
  return serve_.get();
}

}  // namespace quorvex::testing
