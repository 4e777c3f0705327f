// The HTTP Basic authentication check of the server socket: user name "orvo"
// and the configured password.
//
// The comparison takes the same time wherever the given values first differ
// from the expected ones, and a wrong user name is not told apart from a
// wrong password. Pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvo::server {

inline constexpr const char* kBasicUser = "orvo";

// Standard base64 (RFC 4648 alphabet, '=' padding to whole groups); none for
// any other text.
std::optional<std::string> base64_decode(std::string_view text);

// True when `authorization` is "Basic" (any letter case), one or more spaces
// and the base64 of "orvo:<password>". The decoded text is split at its first
// colon, so a password may hold colons.
bool basic_credentials_match(std::optional<std::string_view> authorization,
                             std::string_view password);

}  // namespace orvo::server
