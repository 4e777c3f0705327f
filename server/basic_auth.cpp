/*
 * Decides whether an Authorization header value carries the expected user name and password. The
 * scheme is stripped, the rest is base64-decoded, and the two halves around the first colon are
 * compared through SHA-256 digests. Malformed input gives a plain false, the same answer as wrong
 * credentials.
 */
#include "server/basic_auth.hpp"

#include <openssl/crypto.h>

#include <array>

#include "core/hash/hash.hpp"
#include "core/http/server.hpp"

namespace orvo::server {

namespace {

// Gives the 6-bit value of a base64 character and -1 for anything else, '=' included, so misplaced
// padding fails the caller's range check.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return core::http::header_name_equals(a, b);
}

// Equal-length digests keep the comparison's time independent of the
// lengths and contents of both texts.
bool equal_in_constant_time(std::string_view given, std::string_view expected) {
  const core::Sha256Digest a = core::sha256(given);
  const core::Sha256Digest b = core::sha256(expected);
  // memcmp may stop at the first differing byte; CRYPTO_memcmp goes through the whole digest.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      // Padding counts only in the third or fourth place of the last group.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Packs four 6-bit values into 24 bits. "TWFu" gives 19, 22, 5, 46, which is 0x4D616E or
    // "Man"; "TQ==" gives 0x4D0000 with pad 2, so just the "M" is written.
    const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

bool basic_credentials_match(std::optional<std::string_view> authorization,
                             std::string_view password) {
  if (!authorization) return false;
  std::string_view v = *authorization;
  constexpr std::string_view kScheme = "Basic";
  // The size test comes first: it keeps v[kScheme.size()] in range and refuses a bare "Basic".
  if (v.size() <= kScheme.size() || !iequals_ascii(v.substr(0, kScheme.size()), kScheme) ||
      v[kScheme.size()] != ' ')
    return false;
  v.remove_prefix(kScheme.size());
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  auto decoded = base64_decode(v);
  if (!decoded) return false;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  const std::string_view text = *decoded;
  // Both comparisons always run: no early exit on a wrong user name.
  const bool user_ok = equal_in_constant_time(text.substr(0, colon), kBasicUser);
  const bool pass_ok = equal_in_constant_time(text.substr(colon + 1), password);
  return user_ok & pass_ok;
}

}  // namespace orvo::server
