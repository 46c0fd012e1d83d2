/*
 * Reads HTTP answers from a blocking socket under a deadline. Receive polls and appends raw bytes
 * to `pending_`, Feed moves them into a Beast parser, and the read methods alternate the two until
 * they have what they want. Bytes beyond the current answer stay in `pending_` for the next one,
 * which is what makes pipelining work. Read and ReadHead begin a new parser; ReadBodySome carries
 * on with the current one.
 */
#include "support/http_server_test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace quorvex::testing {

namespace bhttp = boost::beast::http;

// Keeps Beast out of the header. Code that destroys a Parser, such as ~RawHttpClient, has to live
// in this file, where the type is complete.
struct RawHttpClient::Parser {
  bhttp::response_parser<bhttp::string_body> p;
};

// On failure `fd_` stays -1, which is what Connected() reports.
RawHttpClient::RawHttpClient(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  // Sends small writes at once, so a test's partial requests are not held back to be merged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
}

RawHttpClient::~RawHttpClient() {
  Close();
}

// Loops because send may take just part of the bytes. MSG_NOSIGNAL turns a write to a closed
// connection into a false result instead of a SIGPIPE that would kill the test.
bool RawHttpClient::Send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return bytes.empty();
}

int RawHttpClient::Receive(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Exactly 0 ms left still polls once, so data that is already there is picked up.
  if (left.count() < 0) return -1;
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return -1;
  char buf[16384];
  auto n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {  // a reset ends the stream as far as the test is concerned
    eof_ = true;
    return 0;
  }
  pending_.append(buf, static_cast<std::size_t>(n));
  return static_cast<int>(n);
}

// Hands the pending bytes to the parser; false on a parse error.
bool RawHttpClient::Feed(std::string& error) {
  // Stops at the end of one answer: if 180 bytes hold answers of 100 and 80, the last 80 stay
  // pending.
  while (!pending_.empty() && !parser_->p.is_done()) {
    boost::system::error_code ec;
    auto used = parser_->p.put(boost::asio::buffer(pending_), ec);
    pending_.erase(0, used);
    // An incomplete element is no failure; its bytes remain pending until Receive adds the rest.
    if (ec == bhttp::error::need_more) return true;
    if (ec) {
      error = ec.message();
      return false;
    }
    if (used == 0) return true;
  }
  return true;
}

namespace {

// Copies everything out, so the result outlives the parser.
RawResponse Snapshot(const bhttp::response_parser<bhttp::string_body>& p) {
  RawResponse out;
  const auto& msg = p.get();
  out.status = static_cast<int>(msg.result_int());
  out.version = msg.version();
  out.chunked = p.chunked();
  for (const auto& f : msg) {
    out.headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                    std::string_view(f.value().data(), f.value().size()));
  }
  out.body = msg.body();
  return out;
}

}  // namespace

void RawHttpClient::StartResponse(bool head_request) {
  // A Beast parser handles one message, so each answer needs a new one; `pending_` is kept, as it
  // may already hold the answer's start.
  parser_ = std::make_unique<Parser>();
  parser_->p.body_limit(boost::none);
  // A HEAD answer may state a Content-Length with no body behind it; without this, Read would wait
  // for those bytes.
  parser_->p.skip(head_request);
  body_seen_ = 0;
}

std::optional<RawResponse> RawHttpClient::ReadHead(Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  StartResponse(false);
  std::string error;
  for (;;) {
    if (!Feed(error)) return std::nullopt;
    // The snapshot may include body bytes that came with the headers. `body_seen_` is still 0, so
    // ReadBodySome returns them again.
    if (parser_->p.is_header_done()) return Snapshot(parser_->p);
    if (Receive(deadline) <= 0) return std::nullopt;
  }
}

std::optional<RawResponse> RawHttpClient::Read(Millis timeout, bool head_request) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  StartResponse(head_request);
  std::string error;
  for (;;) {
    if (!Feed(error)) return std::nullopt;
    if (parser_->p.is_done()) break;
    int n = Receive(deadline);
    if (n < 0) return std::nullopt;
    if (n == 0) {
      // A connection closed before any byte of an answer has none (and Beast's end of input
      // wants some).
      if (!parser_->p.got_some()) return std::nullopt;
      boost::system::error_code ec;
      // Completes a body that is delimited by the close. With 4 of 10 Content-Length bytes
      // received it reports an error instead.
      parser_->p.put_eof(ec);
      if (ec || !parser_->p.is_done()) return std::nullopt;
      break;
    }
  }
  return Snapshot(parser_->p);
}

bool RawHttpClient::Ended() const {
  return parser_ && parser_->p.is_done();
}

std::optional<std::string> RawHttpClient::ReadBodySome(Millis timeout) {
  if (!parser_) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string error;
  for (;;) {
    if (!Feed(error)) return std::nullopt;
    const auto& body = parser_->p.get().body();
    // Checked before is_done so the last bytes are delivered first. With 5 bytes seen and 12 held,
    // the 7 new ones are returned.
    if (body.size() > body_seen_) {
      std::string fresh = body.substr(body_seen_);
      body_seen_ = body.size();
      return fresh;
    }
    if (parser_->p.is_done()) return std::nullopt;
    int n = Receive(deadline);
    if (n < 0) return std::nullopt;
    if (n == 0) {
      if (!parser_->p.got_some()) return std::nullopt;
      boost::system::error_code ec;
      // The error is not examined: after a cut-off body, Ended() stays false.
      parser_->p.put_eof(ec);
      const auto& rest = parser_->p.get().body();
      if (rest.size() > body_seen_) {
        std::string fresh = rest.substr(body_seen_);
        body_seen_ = rest.size();
        return fresh;
      }
      return std::nullopt;
    }
  }
}

bool RawHttpClient::WaitClosed(Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // An earlier read may have met the end already; unread bytes count as something more sent.
    if (eof_) return pending_.empty();
    int n = Receive(deadline);
    if (n < 0) return false;
    if (n == 0) return pending_.empty();
    return false;
  }
}

void RawHttpClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Resetting `fd_` makes a second call, such as the destructor's, harmless.
void RawHttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace quorvex::testing
