#include "peers/embedder/encoder_kernels.hpp"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace orvo::peers {
namespace {

std::vector<float> random_floats(std::size_t n, std::mt19937& rng, float spread = 1.0f) {
  std::normal_distribution<float> normal(0.0f, spread);
  std::vector<float> v(n);
  for (auto& f : v) f = normal(rng);
  return v;
}

// Both forms differ only by the order of their float additions.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], 1e-5f * std::max(1.0f, std::abs(want[i]))) << what << " [" << i << "]";
  }
}

TEST(EncoderKernelsTest, VectorisedAttentionEqualsTheReference) {
  struct Case {
    std::size_t tokens, width, heads;
  };
  // The model's shapes (heads of 64 and 128 values, up to 128 tokens), and
  // token counts and head widths that are not multiples of the vector
  // width or of the four keys taken at once.
  const Case cases[] = {{1, 256, 4},  {2, 256, 4},  {3, 512, 4},  {5, 256, 4}, {17, 512, 4},
                        {128, 512, 4}, {127, 256, 4}, {9, 40, 4},   {6, 12, 3},  {11, 100, 2},
                        {4, 7, 1},     {33, 264, 4}, {1, 3, 1}};
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.tokens) + " tokens, " + std::to_string(c.width) + " wide, " +
                             std::to_string(c.heads) + " heads";
    // Scores spread about as far as the model's (at 1e-5 of their size, the
    // rounding of wider ones alone moves the softmax by more than that).
    const auto qkv = random_floats(c.tokens * 3 * c.width, rng);
    std::vector<float> want(c.tokens * c.width, -1.0f), got(c.tokens * c.width, -2.0f);
    attention_reference(qkv.data(), c.tokens, c.width, c.heads, want.data());
    attention_vectorised(qkv.data(), c.tokens, c.width, c.heads, got.data());
    expect_close(got, want, what);
  }
}

TEST(EncoderKernelsTest, VectorisedDenseEqualsTheReference) {
  struct Case {
    std::size_t rows, in, out;
  };
  // Column counts of whole pairs of strips and with a strip left over; the
  // reference spreads 32 rows or fewer over the pool.
  const Case cases[] = {{4, 256, 768}, {8, 512, 16}, {12, 33, 48}, {40, 1536, 512}, {4, 1, 80}};
  std::mt19937 rng(11);
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.in) + "x" + std::to_string(c.out);
    const auto x = random_floats(c.rows * c.in, rng);
    auto w = random_floats(c.in * c.out, rng, 0.1f);
    const auto b = random_floats(c.out, rng);
    pack_strips(w.data(), c.in, c.out);
    std::vector<float> want(c.rows * c.out, -1.0f), got(c.rows * c.out, -2.0f);
    dense_reference(x.data(), c.rows, c.in, w.data(), b.data(), c.out, want.data());
    dense_vectorised(x.data(), c.rows, c.in, w.data(), b.data(), c.out, got.data());
    expect_close(got, want, what);
  }
}

// The packed form against the plain product, so that neither form agrees
// with the other about a wrong answer.
TEST(EncoderKernelsTest, DenseComputesTheProduct) {
  const std::size_t rows = 4, in = 3, out = 32;
  std::mt19937 rng(3);
  const auto x = random_floats(rows * in, rng);
  const auto plain = random_floats(in * out, rng);
  const auto b = random_floats(out, rng);
  auto w = plain;
  pack_strips(w.data(), in, out);
  std::vector<float> y(rows * out);
  dense_vectorised(x.data(), rows, in, w.data(), b.data(), out, y.data());
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < out; ++c) {
      double want = b[c];
      for (std::size_t k = 0; k < in; ++k) want += static_cast<double>(x[r * in + k]) * plain[k * out + c];
      ASSERT_NEAR(y[r * out + c], want, 1e-5) << r << " " << c;
    }
  }
}

}  // namespace
}  // namespace orvo::peers
