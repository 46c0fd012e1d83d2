#include "common/http/client_impl.hpp"

#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/http/tls_context.hpp"

namespace quorvex::common::http::detail {

// What a connection needs to keep the sessions of its handshake: its client's cache and its
// origin. Owned by the connection's SSL object, which frees it with itself.
struct ClientImpl::ConnectionSessions {
  std::shared_ptr<SessionCache> cache;
  std::string origin;
};

ClientImpl::SessionCache::~SessionCache() {
  for (auto& [origin, session] : sessions) SSL_SESSION_free(session);
}

ClientImpl::ClientImpl(ClientOptions o) : opts(std::move(o)) {
  auto made = SharedClientTLSContext({opts.InsecureSkipVerify, opts.CAFile});
  if (made.ok()) {
    tls = std::move(*made);
  } else {
    tls_error = made.error();
  }
}

ClientImpl::~ClientImpl() = default;

void ClientImpl::OfferSession(SSL* ssl, const std::string& origin) {
  // The sessions of finished handshakes are kept per origin and offered by the next connection,
  // which then resumes instead of running a full handshake. Every client sets the same settings
  // and callback on a shared context, once (OpenSSL reads them during handshakes on any thread).
  static std::mutex configured_mu;
  {
    std::lock_guard lock(configured_mu);
    SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
    if (SSL_CTX_sess_get_new_cb(ctx) != &ClientImpl::OnNewSession) {
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      SSL_CTX_sess_set_new_cb(ctx, &ClientImpl::OnNewSession);
    }
  }
  SSL_set_ex_data(ssl, ConnectionIndex(), new ConnectionSessions{sessions_, origin});
  std::lock_guard lock(sessions_->mu);
  if (auto it = sessions_->sessions.find(origin); it != sessions_->sessions.end()) {
    SSL_set_session(ssl, it->second);
  }
}

std::shared_ptr<PoolShard> ClientImpl::ShardFor(const asio::any_io_executor& ex) {
  auto* key = &asio::query(ex, asio::execution::context);
  std::lock_guard lock(mu_);
  for (auto& [k, shard] : shards_) {
    if (k == key) return shard;
  }
  auto shard = std::make_shared<PoolShard>(ex, opts.MaxIdleConnsPerOrigin, opts.IdleConnTimeout);
  shards_.emplace_back(key, shard);
  return shard;
}

void ClientImpl::Shutdown() {
  std::lock_guard lock(mu_);
  for (auto& [k, shard] : shards_) {
    asio::post(shard->executor(), [shard] { shard->CloseAll(); });
  }
  shards_.clear();
}

int ClientImpl::ConnectionIndex() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<ConnectionSessions*>(ptr);
      });
  return index;
}

// OpenSSL hands over each new session (in TLS 1.3 the tickets come after the handshake, with the
// first answer); 1 keeps the reference.
int ClientImpl::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* own = static_cast<ConnectionSessions*>(SSL_get_ex_data(ssl, ConnectionIndex()));
  if (!own) return 0;
  std::lock_guard lock(own->cache->mu);
  auto [it, added] = own->cache->sessions.try_emplace(own->origin, session);
  if (!added) {
    SSL_SESSION_free(it->second);
    it->second = session;
  }
  return 1;
}

}  // namespace quorvex::common::http::detail
