/*
 * Condenses a secret template and a Vault record's version data into a short hex text, equal for
 * equal inputs, so that a change of either shows by comparing two strings.
 */
#include "proxy/service/upstream/server_secrets.hpp"

#include <openssl/evp.h>

#include "common/json/json.hpp"

namespace quorvex::proxy::service::upstream {

std::string SecretsFingerprint(const ServerSecrets& secrets) {
  std::string text = common::json::Marshal(common::vault::ToJson(secrets.Template));
  text += '\n';
  text += std::to_string(secrets.Data.Version);
  text += '\n';
  // The version's creation time too: a record whose metadata was destroyed counts versions
  // from 1 again.
  if (secrets.Data.Metadata) {
    if (const auto* created = secrets.Data.Metadata->if_contains("created_time");
        created && created->is_string()) {
      text.append(created->get_string());
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The first 16 digest bytes give 32 characters, high half first: byte 0xAF becomes "af".
  for (unsigned int i = 0; i < 16 && i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace quorvex::proxy::service::upstream
