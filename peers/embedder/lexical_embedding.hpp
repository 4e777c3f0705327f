// The embedder stand-in's text embedding: feature hashing of lower-cased word
// unigrams and bigrams into a fixed number of dimensions, L2-normalised.
//
// It measures lexical overlap (shared words and word pairs), not meaning: two
// texts are close when they use the same words. It is deterministic, needs no
// model files and is the same on every machine, which is what tests and an
// offline default need.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orvo::peers {

inline constexpr std::size_t kLexicalDimensions = 384;
// The model name the service reports; it changes whenever the function does,
// so that vector caches made with an older version are not reused.
inline constexpr std::string_view kLexicalModelId = "orvo-lexical-hash-v1-384";

// One hashed feature: its dimension and weight before normalisation.
struct LexicalFeature {
  std::uint32_t index = 0;
  float weight = 0;
};

// The words of `text`: maximal runs of ASCII letters and digits and of
// non-ASCII bytes (so UTF-8 words stay whole), ASCII lower-cased.
std::vector<std::string_view> lexical_words(std::string_view text, std::vector<char>& lowered);

// The start of `text` up to the end of its `words`-th word, within its first
// `bytes` bytes (cut at a code-point boundary); all of it when it is shorter.
std::string_view leading_words(std::string_view text, std::size_t words, std::size_t bytes);

// The unit vector of `text` in `dimensions` dimensions; all zeros for a text
// without words.
std::vector<float> lexical_embedding(std::string_view text,
                                     std::size_t dimensions = kLexicalDimensions);

// The non-zero components of lexical_embedding(text), sorted by index.
std::vector<LexicalFeature> lexical_sparse_embedding(std::string_view text,
                                                     std::size_t dimensions = kLexicalDimensions);

// One word or word pair of a text by a 32-bit hash of it, not folded into a
// few dimensions: what a ranking by shared words uses, where two words that
// share a dimension must not count as one. Words count by a crude stem (the
// endings "-s", "-ed", "-ing" and a final "e" dropped), so that "packages"
// matches "package" and "deprecated" "deprecate".
struct LexicalTerm {
  std::uint32_t hash = 0;
  float count = 0;    // occurrences in the text
  bool pair = false;  // a word pair
};

struct LexicalTerms {
  std::vector<LexicalTerm> terms;  // sorted by hash, each hash once
  float words = 0;
};

LexicalTerms lexical_terms(std::string_view text);
// The terms of a question: without English function words ("how", "can",
// "i", "the", ...) nor the word pairs that hold one, which say how it is
// asked rather than what about.
LexicalTerms lexical_question_terms(std::string_view text);

}  // namespace orvo::peers
