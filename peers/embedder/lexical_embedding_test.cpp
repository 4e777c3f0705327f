#include <unistd.h>

#include <algorithm>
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

// The terms a BM25 ranking counts: each word and each pair of neighbouring
// words once, with its count, sorted by hash; words fold case as above.
TEST(LexicalEmbeddingTest, TermsCountWordsAndWordPairs) {
  // The hash of one word, or of the pair that a two-word text holds.
  auto hash_of = [](std::string_view piece) {
    for (const auto& t : lexical_terms(piece).terms) {
      if (t.pair == (piece.find(' ') != std::string_view::npos)) return t.hash;
    }
    ADD_FAILURE() << piece;
    return 0u;
  };
  struct Term {
    const char* piece;
    float count;
  };
  struct Case {
    const char* text;
    float words;
    std::vector<Term> terms;
  };
  const Case cases[] = {
      {"b a b", 3, {{"a", 1}, {"b", 2}, {"b a", 1}, {"a b", 1}}},
      {"Cache, CACHE cache!", 3, {{"cache", 3}, {"cache cache", 2}}},
      {"x", 1, {{"x", 1}}},
      {" ,.; ", 0, {}},
  };
  for (const auto& c : cases) {
    const LexicalTerms got = lexical_terms(c.text);
    EXPECT_EQ(got.words, c.words) << c.text;
    std::vector<LexicalTerm> want;
    for (const auto& t : c.terms) {
      want.push_back({hash_of(t.piece), t.count, std::string_view(t.piece).find(' ') != std::string_view::npos});
    }
    std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.hash < b.hash; });
    ASSERT_EQ(got.terms.size(), want.size()) << c.text;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got.terms[i].hash, want[i].hash) << c.text << " #" << i;
      EXPECT_EQ(got.terms[i].count, want[i].count) << c.text << " #" << i;
      EXPECT_EQ(got.terms[i].pair, want[i].pair) << c.text << " #" << i;
    }
  }
  // Two words that share a dimension of the folded vector stay apart.
  const auto chain = lexical_sparse_embedding("chain"), cache = lexical_sparse_embedding("cache");
  ASSERT_TRUE(chain.size() == 1 && cache.size() == 1);
  ASSERT_EQ(chain[0].index, cache[0].index);
  ASSERT_EQ(chain[0].weight, cache[0].weight);
  EXPECT_NE(hash_of("chain"), hash_of("cache"));
}

}  // namespace
}  // namespace orvo::peers
