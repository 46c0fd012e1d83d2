// UTF-8 validation for the writers that must never emit invalid text.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvex::common {

// Length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 when it is not valid: overlong
// forms, surrogates and code points above U+10FFFF are invalid.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

}  // namespace quorvex::common
