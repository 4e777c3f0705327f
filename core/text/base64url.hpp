// Unpadded base64url (RFC 4648, section 5): the alphabet A-Z, a-z, 0-9, "-"
// and "_", no "=". Used where bytes must travel inside a name that allows
// only those characters and be read back exactly.
//
// Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvo::core {

std::string base64url_encode(std::string_view bytes);
// None for "=" anywhere, a character outside the alphabet, a length that
// leaves a single character over, or non-zero left-over bits in the last
// character (so every text has exactly one encoding).
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace orvo::core
