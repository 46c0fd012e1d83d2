// Redis settings, shared by the plain client and the message bus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/utils/duration.hpp"

namespace quorvex::common::redis {

struct TLSConfig {
  bool Enabled = false;
  std::string CertFile;  // PEM client certificate
  std::string KeyFile;   // PEM client key
  std::string CAFile;    // PEM trust roots; replaces the system roots when set
  bool InsecureSkipVerify = false;
};

// Redis Sentinel: the primary's address is asked of the sentinels, and followed when they fail
// over to another node, instead of being fixed by `Address`.
struct SentinelConfig {
  std::string MasterName;              // the name the sentinels monitor the primary under
  std::vector<std::string> Addresses;  // "host:port" of each sentinel
  std::string Password;                // the sentinels' own password; empty: no AUTH
};

struct RedisConfig {
  std::string Address;  // "host:port"; unused with `Sentinel`
  std::string Password;
  int Database = 0;
  int PoolSize = 0;
  std::int64_t MaxStreamLength = 0;
  int ConsumerBufferSize = 0;
  Nanos DialTimeout{0};
  Nanos ReadTimeout{0};
  Nanos WriteTimeout{0};
  Nanos IdleTimeout{0};
  Nanos ClaimMinIdleTime{0};
  std::optional<TLSConfig> TLS;
  int MinIdleConns = 0;
  Nanos IdleCheckFreq{0};
  std::string Host;
  std::optional<SentinelConfig> Sentinel;
};

}  // namespace quorvex::common::redis
