#include "common/redis/redis_settings.hpp"

#include "common/config/defaults.hpp"

namespace quorvex::common::redis {

using config::Default;
using config::ValueOrZero;
using namespace std::chrono_literals;

RedisConfig SettingsFrom(const config::Config& cfg) {
  RedisConfig r;
  r.Address = ValueOrZero(cfg.String("redis.address"));
  r.Password = ValueOrZero(cfg.String("redis.password"));
  r.Database = ValueOrZero(cfg.Int("redis.database"));
  r.MaxStreamLength = ValueOrZero(cfg.Int64("redis.max_stream_length"));
  r.DialTimeout = ValueOrZero(cfg.Duration("redis.dial_timeout"));
  r.ReadTimeout = ValueOrZero(cfg.Duration("redis.read_timeout"));
  r.WriteTimeout = ValueOrZero(cfg.Duration("redis.write_timeout"));
  r.PoolSize = ValueOrZero(cfg.Int("redis.pool_size"));
  r.IdleTimeout = ValueOrZero(cfg.Duration("redis.idle_timeout"));
  r.ClaimMinIdleTime = ValueOrZero(cfg.Duration("redis.claim_min_idle_time"));
  // The TLS keys are read even when TLS is off, so that a check of the configuration sees them
  // as settings.
  TLSConfig tls{
      .Enabled = ValueOrZero(cfg.Bool("redis.tls.enabled")),
      .CertFile = ValueOrZero(cfg.String("redis.tls.cert_file")),
      .KeyFile = ValueOrZero(cfg.String("redis.tls.key_file")),
      .CAFile = ValueOrZero(cfg.String("redis.tls.ca_file")),
      .InsecureSkipVerify = ValueOrZero(cfg.Bool("redis.tls.insecure_skip_verify")),
  };
  if (tls.Enabled) r.TLS = std::move(tls);
  // Any sentinel setting asks for Sentinel; validation then wants the master name and addresses.
  auto sentinelName = ValueOrZero(cfg.String("redis.sentinel.master_name"));
  auto sentinelAddresses = ValueOrZero(cfg.StringSlice("redis.sentinel.addresses"));
  auto sentinelPassword = ValueOrZero(cfg.String("redis.sentinel.password"));
  if (!sentinelName.empty() || !sentinelAddresses.empty()) {
    r.Sentinel = SentinelConfig{
        .MasterName = std::move(sentinelName),
        .Addresses = std::move(sentinelAddresses),
        .Password = std::move(sentinelPassword),
    };
  }

  Default(r.MaxStreamLength, std::int64_t{10000});
  Default(r.DialTimeout, Nanos(10s));
  Default(r.ReadTimeout, Nanos(3s));
  Default(r.WriteTimeout, Nanos(3s));
  Default(r.PoolSize, 100);
  Default(r.IdleTimeout, Nanos(5min));
  // Above the lifecycle handlers' 30-second deadline: an entry is claimed again only once its
  // handler can no longer be running, never while a slow one still works on it.
  Default(r.ClaimMinIdleTime, Nanos(1min));
  return r;
}

}  // namespace quorvex::common::redis
