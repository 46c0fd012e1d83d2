// TLS settings of the client's connections.
#pragma once

#include <memory>

#include "common/errors/error.hpp"
#include "common/redis/redis_config.hpp"

namespace boost::asio::ssl {
class context;
}

namespace quorvex::common::redis {

// Builds the TLS client context: the CA file's certificates replace the system roots when
// `CAFile` is set ("failed to read CA file: %w", "failed to parse CA certificate"), and the client
// certificate is loaded when both `CertFile` and `KeyFile` are set
// ("failed to load client certificate: %w"). Peer verification follows `InsecureSkipVerify`
// and is applied per connection.
Result<std::shared_ptr<boost::asio::ssl::context>> NewTLSContext(const TLSConfig& cfg);

}  // namespace quorvex::common::redis
