#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "peers/embedder/embedder_service.hpp"
#include "peers/embedder/lexical_embedding.hpp"
#include "peers/embedder/store_fixture.hpp"
#include "peers/embedder/vector_store.hpp"

namespace orvo::peers {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

using testing::dot;

TEST(LexicalEmbeddingTest, DeterministicUnitVectorsThatRewardSharedWords) {
  const auto a = lexical_embedding("The quick brown fox");
  EXPECT_EQ(a.size(), kLexicalDimensions);
  EXPECT_EQ(a, lexical_embedding("the QUICK, brown... fox!"));
  EXPECT_NEAR(dot(a, a), 1.0, 1e-5);
  const auto near = lexical_embedding("a quick brown dog");
  const auto far = lexical_embedding("tomatoes are planted in spring");
  EXPECT_GT(dot(a, near), dot(a, far) + 0.3);
  // Word order matters a little, through the word pairs.
  EXPECT_LT(dot(a, lexical_embedding("fox brown quick the")), 0.999);

  const auto nothing = lexical_embedding(" ,.;! ");
  EXPECT_TRUE(std::all_of(nothing.begin(), nothing.end(), [](float f) { return f == 0.0f; }));
  EXPECT_TRUE(lexical_sparse_embedding("").empty());

  std::vector<char> buf;
  auto words = lexical_words("Naïve CAFÉ-au-lait x2", buf);
  ASSERT_EQ(words.size(), 5u);
  EXPECT_EQ(words[0], "naïve");
  EXPECT_EQ(words[1], "cafÉ");  // only ASCII letters are lowered
  EXPECT_EQ(words[4], "x2");
}

}  // namespace
}  // namespace orvo::peers
