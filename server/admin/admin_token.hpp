// The admin endpoint's caller check: HS256 bearer tokens when a secret is
// configured, the peer's user id otherwise.
//
// Tokens are verified here rather than by a JWT library because the rules are
// narrow and exact: HS256 only, the secret's bytes as the key, a constant-time
// signature comparison, `sub`/`exp`/`scope` required with `exp` a whole
// number, 60 seconds of leeway, and any `aud` refused.
//
// Pure functions of their arguments (the failure warning goes to the logger);
// any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/http/server.hpp"

namespace orvo::server::admin {

struct Claims {
  std::string sub;
  std::uint64_t exp = 0;
  std::string scope;
};

enum class AdminAuthError { MissingToken, InvalidToken, InsufficientPermissions };

unsigned auth_error_status(AdminAuthError error);
// The fixed JSON-RPC error body of the failure.
std::string_view auth_error_body(AdminAuthError error);

// Verifies one token at `now` (Unix seconds). InvalidToken (after the warning
// "JWT validation failed: {}") or InsufficientPermissions on failure.
core::Result<Claims, AdminAuthError> check_admin_token(std::string_view token, std::string_view secret,
                                                       std::uint64_t now);
core::Result<Claims, AdminAuthError> check_admin_token(std::string_view token, std::string_view secret);

// The token of an `Authorization: Bearer <token>` value; none when the value
// holds a byte outside visible ASCII and tab or does not begin "Bearer ".
std::optional<std::string_view> bearer_token(std::string_view header_value);

// Without a secret the endpoint serves only local callers of this server's
// own user or root, as the kernel reports them for the Unix socket.
bool peer_may_administer(const std::optional<core::http::PeerCredentials>& peer, std::uint32_t own_uid);

// The whole check of one request; none when it may go on to the dispatcher.
std::optional<AdminAuthError> authorize_admin_request(const core::http::Request& request,
                                                      const std::optional<std::string>& secret);

}  // namespace orvo::server::admin
