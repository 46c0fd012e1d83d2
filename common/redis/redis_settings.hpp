// The Redis client's settings as the configuration gives them.
#pragma once

#include <string_view>

#include "common/config/config.hpp"
#include "common/redis/redis_config.hpp"

namespace quorvex::common::redis {

// redis.*: database 0, stream length cap 10000, dial timeout 10s, read and write timeouts 3s,
// pool size 100, idle timeout 5m. Only these and the address and password are read.
RedisConfig SettingsFrom(const config::Config& cfg);

}  // namespace quorvex::common::redis
