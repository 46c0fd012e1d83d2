#include "tools/devstack/platform_stack.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>

#include "common/auth/http_key_set_fetcher.hpp"
#include "common/auth/idp.hpp"

namespace quorvex::devstack {
namespace {

namespace http = common::http;
namespace logger = common::logger;
namespace runtime = common::runtime;

// The host as it appears in a URL that clients on this machine can use.
std::string URLHost(const std::string& host) {
  // A wildcard address can be listened on but is no destination for clients, so loopback replaces
  // it. A bare IPv6 address gets brackets: "fe80::1" becomes "[fe80::1]".
  if (host.empty() || host == "0.0.0.0") return "127.0.0.1";
  if (host == "::") return "[::1]";
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

}  // namespace

PlatformStack::PlatformStack(logger::Logger logger, std::size_t threads)
    : logger_(std::move(logger)),
      pool_(threads),
      idp_router_(logger_.Named("idp")),
      vault_router_(logger_.Named("vault")),
      consul_router_(logger_.Named("consul")) {}

PlatformStack::~PlatformStack() {
  Stop();
}

common::Error PlatformStack::Bind(http::Router& router, const std::string& host, int port,
                                  std::unique_ptr<http::Server>& out) {
  http::ServerOptions opts;
  opts.Addr = fmt::format("{}:{}", host, port);
  // The server is stored before Listen runs, so a failed bind leaves one that never listened; Stop
  // skips it by its port of 0.
  out = std::make_unique<http::Server>(pool_, router, opts, logger_);
  return runtime::RunSync(pool_.Context(0), out->Listen());
}

void PlatformStack::Serve(http::Server& server) {
  // The lambda must capture nothing: it is gone once this statement ends, while its arguments are
  // kept in the coroutine's frame. The server must outlive the loop.
  runtime::Spawn(pool_.Context(0).get_executor(),
                 [](http::Server* s, logger::Logger log) -> asio::awaitable<void> {
                   auto err = co_await s->Serve();
                   if (err && !common::Is(err, http::ErrServerClosed)) {
                     log.Error("HTTP server failed", {logger::Err(err)});
                   }
                 }(&server, logger_));
}

common::Result<std::unique_ptr<PlatformStack>> PlatformStack::Start(PlatformOptions options,
                                                                    logger::Logger logger) {
  std::unique_ptr<PlatformStack> s(new PlatformStack(logger, options.Threads));
  s->host_ = URLHost(options.Host);
  s->pool_.Start();
  // From here on every failure must stop what was started; the destructor does.

  if (auto err = s->Bind(s->idp_router_, options.Host, options.IdpPort, s->idp_server_)) {
    return common::Errorf("identity provider: {}", err);
  }
  // Uses the port that was bound, so an IdpPort of 0 still yields an issuer that clients can
  // reach.
  options.Idp.Issuer =
      options.Issuer.empty()
          ? fmt::format("http://{}:{}{}", s->host_, s->idp_server_->Port(), options.IssuerPath)
          : options.Issuer;
  options.Idp.ClientID = options.ClientID;
  auto idp = IdentityProvider::New(options.Idp, logger.Named("idp"));
  if (!idp) return idp.error();
  s->idp_ = std::move(*idp);

  common::auth::IDP settings;
  settings.Name = "devstack";
  settings.Issuer = s->idp_->Issuer();
  settings.Audience = {options.ClientID};
  settings.CacheTTL = std::chrono::minutes(5);
  auto validator = common::auth::NewAuthProvider(settings);
  if (!validator) return common::Errorf("vault: {}", validator.error());
  s->validator_ = std::move(*validator);
  s->vault_ = std::make_unique<VaultServer>(options.Vault, s->validator_, logger.Named("vault"));
  if (auto err = s->Bind(s->vault_router_, options.Host, options.VaultPort, s->vault_server_)) {
    return common::Errorf("vault: {}", err);
  }

  s->consul_ = std::make_unique<ConsulServer>(options.Consul, s->catalog_, logger.Named("consul"));
  if (auto err = s->Bind(s->consul_router_, options.Host, options.ConsulPort, s->consul_server_)) {
    return common::Errorf("consul: {}", err);
  }

  // Routes go in before Serve, so no request meets a half-filled router.
  s->idp_->RegisterRoutes(s->idp_router_);
  s->vault_->RegisterRoutes(s->vault_router_);
  s->consul_->RegisterRoutes(s->consul_router_);
  s->Serve(*s->idp_server_);
  s->Serve(*s->vault_server_);
  s->Serve(*s->consul_server_);

  s->checker_ = std::make_unique<ConsulHttpChecker>(s->catalog_, logger.Named("consul"));
  auto [ctx, cancel] = common::Context::Background().WithCancel();
  s->stop_checker_ = cancel;
  s->checker_done_ = asio::co_spawn(s->pool_.Context(0), s->checker_->Run(ctx), asio::use_future);
  return s;
}

void PlatformStack::Stop(common::Nanos grace) {
  // An explicit Stop followed by the destructor does the work once.
  if (stopped_) return;
  stopped_ = true;
  auto ctx = common::Context::Background().WithTimeout(grace);
  for (auto* server : {&consul_server_, &vault_server_, &idp_server_}) {
    if (!*server || (*server)->Port() == 0) continue;
    runtime::RunSync(pool_.Context(0), (*server)->Stop(ctx));
  }
  // Unset when Start failed before launching the checker; checker_done_ then has nothing to wait
  // for. The wait must come before pool_.Stop, since Run needs the pool to finish.
  if (stop_checker_) {
    stop_checker_();
    checker_done_.wait();
  }
  pool_.Stop();
}

std::string PlatformStack::IdpURL() const {
  return fmt::format("http://{}:{}", host_, idp_server_->Port());
}
std::string PlatformStack::VaultURL() const {
  return fmt::format("http://{}:{}", host_, vault_server_->Port());
}
std::string PlatformStack::ConsulURL() const {
  return fmt::format("http://{}:{}", host_, consul_server_->Port());
}

// Needs a successful Start, as it dereferences idp_ and the servers. With options.Issuer set, the
// issuer and its two endpoints may name another host than "idp".
boost::json::object PlatformStack::Describe() const {
  return boost::json::object{{"idp", IdpURL()},
                             {"issuer", idp_->Issuer()},
                             {"jwks_uri", idp_->KeySetURL()},
                             {"token_endpoint", idp_->TokenURL()},
                             {"vault", VaultURL()},
                             {"consul", ConsulURL()}};
}

}  // namespace quorvex::devstack
