// A small HTTP/1.1 server for client tests, on its own thread and io_context. Handlers write
// raw bytes, so a test controls everything the client sees: framing, slow or stalled bodies,
// early closes; the server counts connections and keeps the requests it received.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/headers.hpp"
#include "support/test_certificates.hpp"

namespace quorvex::testing {

struct TestRequest {
  std::string Method;
  std::string Target;
  common::http::Headers Header;
  std::string Body;
  int Connection = 0;         // number of the connection it came on, from 0
  int IndexOnConnection = 0;  // 0 for the first request of its connection
};

// A one-shot signal from the test to handlers waiting on it.
class TestGate {
 public:
  void Open();
  bool IsOpen() const;
  // Runs `wake` once the gate is open (at once when it already is); any thread.
  void OnOpen(std::function<void()> wake);

 private:
  mutable std::mutex mu_;
  bool open_ = false;
  std::vector<std::function<void()>> waiters_;
};

class TestExchange {
 public:
  virtual ~TestExchange() = default;
  virtual const TestRequest& Request() const = 0;
  // Writes raw bytes to the client; false once the client is gone.
  virtual boost::asio::awaitable<bool> Write(std::string_view raw) = 0;
  virtual boost::asio::awaitable<void> Sleep(std::chrono::milliseconds d) = 0;
  virtual boost::asio::awaitable<void> Wait(TestGate& gate) = 0;
  // Closes the connection when the handler returns instead of waiting for another request.
  virtual void CloseAfter() = 0;
};

class HttpTestServer {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(TestExchange&)>;

  // Listens on 127.0.0.1 on a free port; with `tls`, speaks TLS with that certificate.
  explicit HttpTestServer(Handler handler, const TestCertificate* tls = nullptr);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t Port() const;
  // "http://127.0.0.1:<port>" (or https).
  std::string URL() const;
  int Accepted() const;  // connections accepted so far
  int Closed() const;    // connections that have ended, by either side
  int Resumed() const;   // TLS handshakes that resumed an earlier session
  std::vector<TestRequest> Received() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Polls `pred` until it holds or `timeout` passes; returns its last value.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A complete answer with Content-Length.
std::string RawResponse(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body);
// One chunk of a chunked body; the empty chunk is the last one ("0\r\n\r\n").
std::string Chunk(std::string_view data);

}  // namespace quorvex::testing
