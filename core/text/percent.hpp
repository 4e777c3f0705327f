// Percent-decoding of URL parts (RFC 3986 escapes).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvo::core {

// Percent-decoding of one path segment, query component ('+' as space for
// the query) or user-info part; none when an escape is malformed or the
// result is not UTF-8.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

}  // namespace orvo::core
