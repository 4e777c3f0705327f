#include "core/hash/hash.hpp"

#include <array>
#include <thread>

#include <gtest/gtest.h>

namespace orvo::core {
namespace {

TEST(HashParts, KnownVectorsAndConcatenation) {
  struct Case {
    std::vector<std::string> parts;
    const char* hash;
  };
  const Case cases[] = {
      {{"abc"}, "ba7816bf8f01cfea"},
      {{"ab", "c"}, "ba7816bf8f01cfea"},
      {{"a", "", "bc"}, "ba7816bf8f01cfea"},
      {{""}, "e3b0c44298fc1c14"},
      {{"hello world"}, "b94d27b9934d3e08"},
      {{"https://example.com/page", "dark"}, nullptr},
  };
  for (const auto& c : cases) {
    const std::string h = hash_parts(c.parts);
    EXPECT_EQ(h.size(), 16u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    if (c.hash != nullptr) {
      EXPECT_EQ(h, c.hash);
    }
    std::string joined;
    for (const auto& p : c.parts) joined += p;
    EXPECT_EQ(h, sha256_hex(joined).substr(0, 16));
  }
  EXPECT_EQ(hash_parts({"a", "bc"}), hash_parts({"ab", "c"}));
  EXPECT_NE(hash_parts({"ab"}), hash_parts({"ba"}));
}

TEST(Sha256, HexRawAndIncremental) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const Sha256Digest d = sha256("abc");
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
  const std::string big(1 << 20, 'q');
  Sha256 inc;
  for (std::size_t i = 0; i < big.size(); i += 4096) inc.update(std::string_view(big).substr(i, 4096));
  EXPECT_EQ(inc.finish(), sha256(big));
}

TEST(Sha256, SameAnswerFromManyThreads) {
  const std::string want = sha256_hex("shared digest");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (sha256_hex("shared digest") != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// SipHash written out from its definition, with the round counts as
// parameters, to check which rounds and which byte order the MAC gives.
std::uint64_t reference_siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view m) {
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const std::size_t whole = m.size() / 8 * 8;
  for (std::size_t i = 0; i <= whole; i += 8) {
    std::uint64_t w = 0;
    if (i < whole) {
      for (int b = 7; b >= 0; --b) w = (w << 8) | static_cast<unsigned char>(m[i + b]);
    } else {
      w = static_cast<std::uint64_t>(m.size() & 0xff) << 56;
      for (std::size_t b = 0; b < m.size() - whole; ++b) w |= static_cast<std::uint64_t>(static_cast<unsigned char>(m[i + b])) << (8 * b);
    }
    v3 ^= w;
    for (int r = 0; r < c_rounds; ++r) round();
    v0 ^= w;
  }
  v2 ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

TEST(SipHash13, MatchesTheDefinition) {
  // The published SipHash-2-4 vector checks the reference itself.
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen += static_cast<char>(i);
  EXPECT_EQ(reference_siphash(2, 4, 0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, fifteen), 0xa129ca6149be45e5ull);

  std::array<std::uint8_t, 16> key{};
  for (const std::string& m : {std::string(), std::string("a"), std::string("https://h/r.git\xff"), std::string(23, 'x'),
                              std::string(64, '\0')})
    EXPECT_EQ(siphash13(key, m), reference_siphash(1, 3, 0, 0, m)) << m.size();
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(siphash13(key, fifteen), reference_siphash(1, 3, 0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, fifteen));
}

TEST(Base64, StandardAlphabetAndPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
    EXPECT_EQ(base64_decode(c.out), c.in) << c.out;
  }
  EXPECT_FALSE(base64_decode("Zg=").has_value());
  EXPECT_FALSE(base64_decode("Z*==").has_value());
}

}  // namespace
}  // namespace orvo::core
