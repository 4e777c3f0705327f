/*
 * Computes SHA-256 digests, hex and base64 text, and SipHash values through OpenSSL. The digest
 * functions share one fetched algorithm, while each Sha256 object has its own context, so separate
 * objects can work on separate threads. Callers feed a Sha256 with update and then take the digest
 * with finish. Failing to set up SHA-256 or to compute a SipHash ends the process, whereas
 * malformed base64 gives an empty optional.
 */
#include "core/hash/hash.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstdio>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace orvo::core {
namespace {

// EVP_sha256() takes a global lock on every call; one fetched implementation
// shared by all threads does not.
const EVP_MD* sha256_md() {
  // Initialising a local static is thread-safe, so concurrent first callers fetch once. The
  // algorithm is kept until the process ends.
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) {
      std::fputs("SHA-256 is not available from OpenSSL\n", stderr);
      std::abort();
    }
    return fetched;
  }();
  return md;
}

EVP_MD_CTX* new_ctx() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1) {
    std::fputs("SHA-256 context cannot be set up\n", stderr);
    std::abort();
  }
  return ctx;
}

}  // namespace

Sha256::Sha256() : ctx_(new_ctx()) {}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

void Sha256::update_u64_le(std::uint64_t n) {
  char le[8];
  // Shifting fixes the byte order whatever the machine's own: 0x0102 is hashed as 02 01 and six
  // zero bytes.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  update(std::string_view(le, sizeof le));
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  // This finalises the context, which takes no more data afterwards, so finish is the last call on
  // an object.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr);
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high four bits come first: 0x3f becomes "3f".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

std::string hash_parts(std::span<const std::string_view> parts) {
  Sha256 h;
  for (std::string_view p : parts) h.update(p);
  const Sha256Digest d = h.finish();
  // Eight of the 32 digest bytes are kept, which gives 16 hex digits.
  return to_hex(std::span<const std::uint8_t>(d.data(), 8));
}

std::string hash_parts(std::initializer_list<std::string_view> parts) {
  return hash_parts(std::span<const std::string_view>(parts.begin(), parts.size()));
}

// Must stay in step with the span overload, so that equal parts give equal hashes whichever
// container holds them.
std::string hash_parts(const std::vector<std::string>& parts) {
  Sha256 h;
  for (const auto& p : parts) h.update(p);
  const Sha256Digest d = h.finish();
  return to_hex(std::span<const std::uint8_t>(d.data(), 8));
}

std::string base64_encode(std::string_view bytes) {
  // Each started group of three bytes takes four characters: 4 bytes make (4 + 2) / 3 = 2 groups,
  // so 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length: encode in chunks that are a
  // multiple of three bytes, so only the last chunk carries padding.
  constexpr std::size_t kChunk = 3u << 20;
  std::size_t in = 0, written = 0;
  while (in < bytes.size()) {
    const std::size_t n = std::min(kChunk, bytes.size() - in);
    // EVP_EncodeBlock also writes a NUL that it does not count. The next chunk overwrites it, and
    // the last one lands on the string's own terminator.
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                        reinterpret_cast<const unsigned char*>(bytes.data() + in), static_cast<int>(n)));
    in += n;
  }
  out.resize(written);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // Room for three bytes per four characters, padding included. "TQ==" decodes to 3 bytes, and
  // with `pad` at 2 the final resize leaves 1. Empty text passes through as an empty string.
  std::string out(text.size() / 4 * 3, '\0');
  constexpr std::size_t kChunk = 4u << 20;  // a multiple of four characters
  std::size_t in = 0, written = 0;
  while (in < text.size()) {
    const std::size_t n = std::min(kChunk, text.size() - in);
    const int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                    reinterpret_cast<const unsigned char*>(text.data() + in), static_cast<int>(n));
    if (got < 0) return std::nullopt;
    written += static_cast<std::size_t>(got);
    in += n;
  }
  // EVP_DecodeBlock counts the padding as output bytes.
  out.resize(written - pad);
  return out;
}

std::uint64_t siphash13(std::span<const std::uint8_t, 16> key, std::string_view data) {
  // The MAC algorithm is fetched once; each call has its own context.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (mac == nullptr) std::abort();
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) std::abort();
  // Output size and rounds are set explicitly because OpenSSL defaults to 16 bytes and 2-4 rounds.
  // The parameters hold pointers to these variables, which must live until EVP_MAC_init has read
  // them.
  unsigned size = 8;
  unsigned c_rounds = 1;
  unsigned d_rounds = 3;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  std::uint8_t out[8] = {};
  std::size_t written = 0;
  // The chain stops at the first failing step, and the context is freed before the result is
  // looked at, so both outcomes release it.
  const bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
                  EVP_MAC_final(ctx, out, &written, sizeof(out)) == 1 && written == 8;
  EVP_MAC_CTX_free(ctx);
  if (!ok) std::abort();
  // SipHash gives its value as little-endian bytes.
  std::uint64_t v = 0;
  // Starts at the last byte, the most significant: out[1] = 1 and out[0] = 2, with the rest zero,
  // give 0x0102.
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

}  // namespace orvo::core
