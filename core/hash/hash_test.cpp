/*
 * Pins the SHA-256, part-hash and base64 functions to fixed vectors, then checks them against one
 * another. The one-shot digest is the yardstick for the shortened part hash, the incremental
 * hasher and the threaded run, so a fault in it can fail several tests at once.
 */
#include "core/hash/hash.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace orvo::core {
namespace {

TEST(HashParts, KnownVectorsAndConcatenation) {
  struct Case {
    std::vector<std::string> parts;
    // Null pins no value; the row is still checked for form and against sha256_hex.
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
  // Where the parts are split does not matter, but their order does.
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
  // 2^20 bytes in steps of 4096 make 256 updates before the single finish.
  for (std::size_t i = 0; i < big.size(); i += 4096) inc.update(std::string_view(big).substr(i, 4096));
  EXPECT_EQ(inc.finish(), sha256(big));
}

TEST(Sha256, SameAnswerFromManyThreads) {
  const std::string want = sha256_hex("shared digest");
  std::vector<std::thread> threads;
  // Atomic because eight threads may count at once; read after the joins.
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

TEST(Base64, StandardAlphabetAndPadding) {
  // The last row packs fb ff into the values 62, 63 and 60, reaching both "+" and "/".
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
    // An empty optional equals no string, so a refused decode fails even the "" row.
    EXPECT_EQ(base64_decode(c.out), c.in) << c.out;
  }
  // Three characters are not a whole group; below, the length is right but "*" is outside the
  // alphabet.
  EXPECT_FALSE(base64_decode("Zg=").has_value());
  EXPECT_FALSE(base64_decode("Z*==").has_value());
}

}  // namespace
}  // namespace orvo::core
