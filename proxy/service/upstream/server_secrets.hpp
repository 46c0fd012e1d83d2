// A user's secrets for one upstream server as a call injects them: the server's template and the
// user's values from Vault.
#pragma once

#include <string>

#include "common/vault/client.hpp"
#include "common/vault/secret_template.hpp"

namespace quorvex::proxy::service::upstream {

struct ServerSecrets {
  common::vault::SecretTemplate Template;
  common::vault::SecretData Data;
};

// Tells two sets of secrets apart without holding them: a digest of the template and of the
// Vault record's version and its creation time (every store makes a new version). Safe to keep
// in Redis: no secret value goes into it.
std::string SecretsFingerprint(const ServerSecrets& secrets);

}  // namespace quorvex::proxy::service::upstream
