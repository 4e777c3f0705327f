// SHA-256 and the short content hash that names generated artefacts.
//
// The digest implementation is fetched once per process and shared; every
// call uses its own context, so any thread may call these at any time.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
// The digest as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);
// Lower-case hex of any bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The number as 8 bytes, least significant first: a count or a length
  // that frames the data around it.
  void update_u64_le(std::uint64_t n);
  Sha256Digest finish();  // the hasher may not be updated afterwards

 private:
  void* ctx_;  // EVP_MD_CTX
};

// SHA-256 of the parts concatenated (no separator, no length), first 8 bytes
// as 16 lower-case hex digits: {"abc"} and {"ab", "c"} give ba7816bf8f01cfea.
std::string hash_parts(std::span<const std::string_view> parts);
std::string hash_parts(std::initializer_list<std::string_view> parts);
std::string hash_parts(const std::vector<std::string>& parts);

// SipHash-1-3 of `data` under a 16-byte key (OpenSSL's SIPHASH MAC, one
// compression and three finalisation rounds), as the 64-bit value.
std::uint64_t siphash13(std::span<const std::uint8_t, 16> key, std::string_view data);

// Standard base64 ("+/" alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);
// The bytes of standard base64 text (whole 4-character groups, "=" padding
// only at the end); none for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace orvo::core
