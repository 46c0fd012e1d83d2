// Base64url without padding (RFC 4648 section 5), the encoding of JWT segments and JWK numbers.
// Written here because OpenSSL's and Beast's codecs only speak the standard alphabet with padding.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.hpp"

namespace quorvex::common::auth {

std::string Base64URLEncode(std::string_view bytes);

// Decodes unpadded base64url. "=" padding, characters outside the alphabet and a final group of
// one character are errors ("illegal base64 data at input byte N").
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace quorvex::common::auth
