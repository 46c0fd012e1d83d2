// Random and derived identifiers of the stand-ins: key IDs, token IDs, Vault tokens, entity ids.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvex::devstack {

// `bytes` random bytes from the system's cryptographic generator, as lower-case hex.
std::string RandomHex(std::size_t bytes);
// `bytes` random bytes as unpadded base64url.
std::string RandomToken(std::size_t bytes);
// A random version-4 UUID ("8-4-4-4-12" lower-case hex).
std::string RandomUUID();
// A UUID-shaped identifier derived from `name` by SHA-256: the same name always gives the same
// identifier, different names practically never the same one.
std::string NameUUID(std::string_view name);

}  // namespace quorvex::devstack
