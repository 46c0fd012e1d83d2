#include "common/http/client_impl.hpp"

#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/http/tls_context.hpp"

namespace quorvex::common::http::detail {

ClientImpl::ClientImpl(ClientOptions o) : opts(std::move(o)) {
  auto made = SharedClientTLSContext({opts.InsecureSkipVerify, opts.CAFile});
  if (made.ok()) {
    tls = std::move(*made);
    // The sessions of finished handshakes are kept per origin and offered by the next connection,
    // which then resumes instead of running a full handshake.
    SSL_CTX* ctx = tls->native_handle();
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &ClientImpl::OnNewSession);
    SSL_CTX_set_ex_data(ctx, ContextIndex(), this);
  } else {
    tls_error = made.error();
  }
}

ClientImpl::~ClientImpl() {
  if (tls) SSL_CTX_set_ex_data(tls->native_handle(), ContextIndex(), nullptr);
  for (auto& [origin, session] : sessions_) SSL_SESSION_free(session);
}

void ClientImpl::OfferSession(SSL* ssl, const std::string& origin) {
  SSL_set_ex_data(ssl, ConnectionIndex(), const_cast<std::string*>(&origin));
  std::lock_guard lock(sessions_mu_);
  if (auto it = sessions_.find(origin); it != sessions_.end()) SSL_set_session(ssl, it->second);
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

int ClientImpl::ContextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int ClientImpl::ConnectionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL hands over each new session (in TLS 1.3 the tickets come after the handshake, with the
// first answer); 1 keeps the reference.
int ClientImpl::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<ClientImpl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ContextIndex()));
  auto* origin = static_cast<const std::string*>(SSL_get_ex_data(ssl, ConnectionIndex()));
  if (!self || !origin) return 0;
  std::lock_guard lock(self->sessions_mu_);
  auto [it, added] = self->sessions_.try_emplace(*origin, session);
  if (!added) {
    SSL_SESSION_free(it->second);
    it->second = session;
  }
  return 1;
}

}  // namespace quorvex::common::http::detail
