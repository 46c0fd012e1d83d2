// What the connections and exchanges of one HTTP client share: its options, its TLS context with
// the sessions to resume per origin, and its connection pools, one per I/O context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors/error.hpp"
#include "common/http/client.hpp"
#include "common/http/client_pool.hpp"

struct ssl_st;
struct ssl_session_st;

namespace boost::asio::ssl {
class context;
}

namespace quorvex::common::http::detail {

class ClientImpl {
 public:
  explicit ClientImpl(ClientOptions o);
  ~ClientImpl();
  ClientImpl(const ClientImpl&) = delete;
  ClientImpl& operator=(const ClientImpl&) = delete;

  // Offers the last session of `origin` to a connection about to shake hands, and has the
  // sessions of its handshake kept for `origin`.
  void OfferSession(ssl_st* ssl, const std::string& origin);

  // The pool of the I/O context that runs `ex`.
  std::shared_ptr<PoolShard> ShardFor(const asio::any_io_executor& ex);

  // Closes every idle connection on its own context; connections still in use are closed instead of
  // pooled when their exchange ends.
  void Shutdown();

  const ClientOptions opts;
  std::shared_ptr<asio::ssl::context> tls;
  Error tls_error;

 private:
  // The last session of each origin. Several clients share one TLS context, so a connection
  // carries its own client's cache (with its origin) rather than the context naming one, and
  // keeps the cache alive as long as it needs it: a session arriving on another thread while its
  // client is destroyed finds the cache still there.
  struct SessionCache {
    std::mutex mu;
    std::unordered_map<std::string, ssl_session_st*> sessions;
    ~SessionCache();
  };
  struct ConnectionSessions;
  static int ConnectionIndex();
  static int OnNewSession(ssl_st* ssl, ssl_session_st* session);

  std::shared_ptr<SessionCache> sessions_ = std::make_shared<SessionCache>();
  std::mutex mu_;
  std::vector<std::pair<asio::execution_context*, std::shared_ptr<PoolShard>>> shards_;
};

}  // namespace quorvex::common::http::detail
