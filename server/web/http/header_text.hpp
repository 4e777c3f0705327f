// The text of a header value as the web routes read it.
#pragma once

#include <string>
#include <string_view>

namespace orvo::server {

// The value when it holds only tabs and visible ASCII (space to tilde),
// else the empty string.
inline std::string visible_header_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  return std::string(value);
}

}  // namespace orvo::server
