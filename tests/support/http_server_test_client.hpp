// A blocking HTTP/1.1 client over a plain socket for server tests: the test writes raw request
// bytes (pipelined, partial, malformed) and reads answers one at a time, every read bounded by a
// timeout so that a faulty server fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/headers.hpp"

namespace quorvex::testing {

struct RawResponse {
  int status = 0;
  int version = 11;
  common::http::Headers headers;
  std::string body;
  // True when the body came with chunked transfer encoding.
  bool chunked = false;
};

class RawHttpClient {
 public:
  using Millis = std::chrono::milliseconds;

  // Connects to 127.0.0.1:port; Connected() tells whether it worked.
  explicit RawHttpClient(std::uint16_t port);
  ~RawHttpClient();
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // Writes all of `bytes`; false when the socket refused them.
  bool Send(std::string_view bytes);

  // Reads one whole answer. `head_request` tells the parser that no body follows.
  std::optional<RawResponse> Read(Millis timeout = Millis(5000), bool head_request = false);
  // Reads the status line and headers of the next answer.
  std::optional<RawResponse> ReadHead(Millis timeout = Millis(5000));
  // After ReadHead: the body bytes that arrived since the last call (waits for at least one);
  // nullopt once the body ended, the connection closed or the time ran out. `Ended()` tells
  // whether the body ended properly (final chunk, or all of Content-Length).
  std::optional<std::string> ReadBodySome(Millis timeout = Millis(5000));
  bool Ended() const;

  // True when the server closes the connection within `timeout` without sending anything more.
  bool WaitClosed(Millis timeout = Millis(5000));

  void ShutdownWrite();
  void Close();

 private:
  struct Parser;
  void StartResponse(bool head_request);
  // Receives more bytes into the pending buffer: >0 bytes read, 0 end of stream, -1 error or
  // time-out.
  int Receive(std::chrono::steady_clock::time_point deadline);
  bool Feed(std::string& error);

  int fd_ = -1;
  std::string pending_;
  std::unique_ptr<Parser> parser_;
  std::size_t body_seen_ = 0;
  bool eof_ = false;
};

}  // namespace quorvex::testing
