// Redis settings, shared by the plain client and the message bus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/utils/duration.hpp"

namespace quorvex::common::redis {

struct TLSConfig {
  bool Enabled = false;
  std::string CertFile;  // PEM client certificate
  std::string KeyFile;   // PEM client key
  std::string CAFile;    // PEM trust roots; replaces the system roots when set
  bool InsecureSkipVerify = false;
};

struct RedisConfig {
  std::string Address;  // "host:port"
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
};

}  // namespace quorvex::common::redis
