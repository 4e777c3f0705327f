/*
 * Decides whether a request may reach the admin endpoint. authorize_admin_request takes one of two
 * routes: without a secret it compares the peer's user id, and with one it passes the
 * Authorization header through bearer_token, check_admin_token, verify and then scope_has_admin.
 * The detailed reason for a verification failure goes only to the log. The caller gets an
 * AdminAuthError, which auth_error_status and auth_error_body turn into the reply.
 */
#include "server/admin/admin_token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "core/json/json.hpp"
#include "core/logger/logger.hpp"
#include "core/text/base64url.hpp"
#include "core/time/now.hpp"

namespace orvo::server::admin {

namespace {

// An `exp` of 1000 is still accepted when `now` is 1060 and refused from 1061 on. While the clock
// itself is below 60, no token counts as expired.
constexpr std::uint64_t kLeewaySecs = 60;

struct Failure {
  std::string what;
};

// One code point of valid UTF-8 text at `i`, advancing `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte alone gives the length. For the bytes C2 A0 it is 2, the lead byte keeps its low
  // bits (0x02), and 0x02 << 6 joined with 0x20 gives U+00A0. The caller must pass an `i` below
  // s.size().
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is read as a single byte, so the loop below stays
  // inside the view and `i` never passes its end.
  if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Compares whole words, case included, so "administrator" and "Admin" do not count. In "read admin
// write" the word runs from 5 up to the space at 10. Two spaces in a row only produce an empty
// word, which matches nothing.
bool scope_has_admin(std::string_view scope) {
  std::size_t i = 0;
  std::size_t word_start = 0;
  while (i < scope.size()) {
    // The word ends where the space begins, but the next one starts after it, and a space may take
    // up to three bytes. Both positions are therefore needed.
    const std::size_t at = i;
    if (is_unicode_space(next_code_point(scope, i))) {
      if (scope.substr(word_start, at - word_start) == "admin") return true;
      word_start = i;
    }
  }
  // The last word has no space after it, so the loop never compares it. word_start is at most
  // scope.size(), which keeps substr from throwing, also for an empty scope.
  return scope.substr(word_start) == "admin";
}

core::Result<core::json::Value, Failure> decode_json_part(std::string_view part, std::string_view what) {
  auto bytes = core::base64url_decode(part);
  if (!bytes) return core::Err{Failure{std::string(what) + " is not base64url"}};
  auto value = core::json::parse(*bytes);
  if (!value.ok()) return core::Err{Failure{std::string(what) + " is not JSON: " + value.error().to_string()}};
  // verify looks members up by name, so arrays and bare values are refused here.
  if (!value->is_object()) return core::Err{Failure{std::string(what) + " is not a JSON object"}};
  return std::move(value).value();
}

bool signature_matches(std::string_view signing_input, std::string_view signature, std::string_view secret) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac.data(),
           &mac_len) == nullptr) {
    return false;
  }
  // The lengths are compared first because CRYPTO_memcmp reads mac_len bytes from both sides; a
  // shorter signature would be read past its end.
  return signature.size() == mac_len && CRYPTO_memcmp(mac.data(), signature.data(), mac_len) == 0;
}

// The order matters: the payload is not decoded until the signature over it has matched, so no
// claim from an unsigned token is ever read.
core::Result<Claims, Failure> verify(std::string_view token, std::string_view secret, std::uint64_t now) {
  const std::size_t first = token.find('.');
  // With no dot at all `second` becomes npos too, so the next test covers both zero dots and one.
  // Searching from npos + 1 would wrap round to the start.
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return core::Err{Failure{"the token is not three dot-separated parts"}};

  auto header = decode_json_part(token.substr(0, first), "the header");
  if (!header.ok()) return core::Err{header.error()};
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != "HS256")
    return core::Err{Failure{"the algorithm is not HS256"}};

  auto signature = core::base64url_decode(token.substr(second + 1));
  if (!signature) return core::Err{Failure{"the signature is not base64url"}};
  // The MAC covers the header and payload as received, still encoded and with the dot between
  // them. Re-encoding the decoded JSON could give other bytes.
  if (!signature_matches(token.substr(0, second), *signature, secret))
    return core::Err{Failure{"the signature does not verify"}};

  auto payload = decode_json_part(token.substr(first + 1, second - first - 1), "the payload");
  if (!payload.ok()) return core::Err{payload.error()};
  Claims claims;
  auto sub = payload->find("sub");
  if (sub == payload->end() || !sub->is_string()) return core::Err{Failure{"missing or non-text claim `sub`"}};
  claims.sub = sub->get<std::string>();
  auto exp = payload->find("exp");
  if (exp == payload->end()) return core::Err{Failure{"missing claim `exp`"}};
  auto exp_value = core::json::read_u64(*exp);
  if (!exp_value.ok()) return core::Err{Failure{"claim `exp`: " + exp_value.error()}};
  claims.exp = exp_value.value();
  auto scope = payload->find("scope");
  if (scope == payload->end() || !scope->is_string())
    return core::Err{Failure{"missing or non-text claim `scope`"}};
  claims.scope = scope->get<std::string>();
  // The presence of the key is enough to refuse the token, whatever its value.
  if (payload->contains("aud")) return core::Err{Failure{"an audience was given and none is accepted"}};
  // Written without a sum, so an `exp` near the top of the range cannot wrap.
  if (now >= kLeewaySecs && claims.exp < now - kLeewaySecs) return core::Err{Failure{"the token has expired"}};
  return claims;
}

}  // namespace

// 403 means the token verified but lacks the scope; both other errors give 401.
unsigned auth_error_status(AdminAuthError error) {
  return error == AdminAuthError::InsufficientPermissions ? 403 : 401;
}

// The views point at string literals, so they stay valid for the whole run of the program.
std::string_view auth_error_body(AdminAuthError error) {
  switch (error) {
    case AdminAuthError::MissingToken:
      return R"j({"error":{"code":-32001,"message":"Missing authentication token"},"id":null,"jsonrpc":"2.0"})j";
    case AdminAuthError::InvalidToken:
      return R"j({"error":{"code":-401,"message":"Invalid or expired authentication token"},"id":null,"jsonrpc":"2.0"})j";
    case AdminAuthError::InsufficientPermissions:
      break;
  }
  return R"j({"error":{"code":-403,"message":"Insufficient permissions (admin scope required)"},"id":null,"jsonrpc":"2.0"})j";
}

// The scope is looked at only after verify succeeds, so a forged or expired token gets
// InvalidToken even if it lists no admin scope. A missing scope is not logged.
core::Result<Claims, AdminAuthError> check_admin_token(std::string_view token, std::string_view secret,
                                                       std::uint64_t now) {
  auto claims = verify(token, secret, now);
  if (!claims.ok()) {
    core::console_log("orvo_books.server", core::LogLevel::Warn, "JWT validation failed: " + claims.error().what);
    return core::Err{AdminAuthError::InvalidToken};
  }
  if (!scope_has_admin(claims->scope)) return core::Err{AdminAuthError::InsufficientPermissions};
  return std::move(claims).value();
}

// Reads the clock once; the overload above takes the time as an argument so that a fixed moment
// can be checked.
core::Result<Claims, AdminAuthError> check_admin_token(std::string_view token, std::string_view secret) {
  return check_admin_token(token, secret, core::now_unix_secs());
}

std::optional<std::string_view> bearer_token(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != 0x09 && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  constexpr std::string_view kScheme = "Bearer ";
  if (value.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  // The result is a view into `value`, which must outlive it. "Bearer " with nothing after it
  // gives an empty token, not none, so it later fails as InvalidToken rather than MissingToken.
  return value.substr(kScheme.size());
}

bool peer_may_administer(const std::optional<core::http::PeerCredentials>& peer, std::uint32_t own_uid) {
  // Absent credentials refuse the caller.
  return peer && (peer->uid == own_uid || peer->uid == 0);
}

std::optional<AdminAuthError> authorize_admin_request(const core::http::Request& request,
                                                      const std::optional<std::string>& secret) {
  // In this mode the Authorization header is not read at all, and a refused peer is reported as
  // MissingToken, hence a 401. Once a secret is set, the peer's user id no longer counts.
  if (!secret) {
    if (peer_may_administer(request.peer, static_cast<std::uint32_t>(::geteuid()))) return std::nullopt;
    return AdminAuthError::MissingToken;
  }
  auto header = request.header("Authorization");
  if (!header) return AdminAuthError::MissingToken;
  auto token = bearer_token(*header);
  if (!token) return AdminAuthError::MissingToken;
  auto claims = check_admin_token(*token, *secret);
  if (!claims.ok()) return claims.error();
  return std::nullopt;
}

}  // namespace orvo::server::admin
