// Encoders of the typed commands and decoders of their answers, shared by the client, the
// watched transaction and the pipeline.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.hpp"
#include "common/redis/command.hpp"
#include "common/redis/reply.hpp"
#include "common/redis/stream_types.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::redis::detail {

// SET key value [EX s | PX ms]; whole seconds go as EX, anything finer as PX.
Command SetCommand(std::string_view key, std::string_view value, Nanos expiry);
Command ExpireCommand(std::string_view key, Nanos ttl);
Command XAddCommand(const XAddArgs& args);
Command XReadGroupCommand(const XReadGroupArgs& args);
Command XPendingExtCommand(const XPendingExtArgs& args);
Command XClaimCommand(const XClaimArgs& args);

// Bulk or status text; ErrNil for nil.
Result<std::string> ToString(const Reply& r);
Result<std::int64_t> ToInt(const Reply& r);
// Success for a status reply ("OK", "PONG", ...).
Error ToStatus(const Reply& r);
// An array of bulk strings.
Result<std::vector<std::string>> ToStrings(const Reply& r);

}  // namespace quorvex::common::redis::detail
