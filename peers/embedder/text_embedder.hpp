// TextEmbedder: what turns texts into the embedder stand-in's vectors, and
// how its searches rank. Either the lexical feature hashing, or the sentence
// encoder; the searches of both weigh a BM25 score of the words and word
// pairs the question shares with each text (a shared word still counts, a
// rare one more than a common one), with the lexical vectors by that score
// alone.
//
// Thread safety: immutable once made; `embed_many` may run on many threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::peers {

class SentenceEncoder;

// How a search combines the model's cosine with the lexical one.
struct Fusion {
  enum class Kind { ZScores, Weighted, Ranks };
  Kind kind = Kind::ZScores;
  // Weighted: score = (1 - lexical_weight) * model + lexical_weight * lexical.
  // ZScores: the same sum of each score's z-score over the documents the
  // search considers (those that pass its filters): the two spreads differ
  // from query to query, and a raw sum lets the wider one decide. Its score
  // is unbounded and may be negative; only its order means anything.
  // ZScores at 0.5 (bench/search_quality, weights chosen on npm's set,
  // checked on Node.js's): 0.5 to 0.7 rank npm's whole-stack questions
  // alike, and 0.5 does best on its page passages.
  float lexical_weight = 0.5f;
  // Ranks: score = 1/(rank_offset + model rank) + 1/(rank_offset + lexical rank).
  float rank_offset = 60.0f;
};

// A search's question is cut to what a question needs before any work on
// it: its leading kQueryWords words, within its first kQueryBytes bytes, and
// of those at most kQueryChunks chunks of the model's tokens are embedded.
// A long text pasted as a query then costs what a question does.
inline constexpr std::size_t kQueryWords = 128;
inline constexpr std::size_t kQueryBytes = 4096;
inline constexpr std::size_t kQueryChunks = 2;

// The model's vector of a search's question and the number of chunks of it
// that were embedded.
struct QueryVector {
  std::vector<float> vector;
  std::size_t chunks = 0;
};

struct TextEmbedder {
  std::string model_id;
  std::size_t dimensions = 0;
  // One vector per text, in order.
  std::function<std::vector<std::vector<float>>(std::span<const std::string_view>)> embed_many;
  // Whether searches add the lexical score (BM25 over the texts' words) to
  // the model's.
  bool with_lexical = false;
  // Whether the vectors are the folded lexical features (lexical_embedding):
  // a query's model score then reads only its non-zero dimensions, about
  // the origin.
  bool folded = false;
  // Whether the store keeps its vectors in memory as int8 codes with a scale
  // per vector (the database keeps them as given): scores then differ from
  // float32 ones by the rounding of each component to 1/254 of the
  // vector's largest.
  bool quantise_vectors = false;
  Fusion fusion;
  // What the vectors are, for `stats` and `--help`.
  std::string description;

  // The vector of a search's question from at most kQueryChunks of its
  // leading chunks; none set: `embed` of it, as one chunk.
  std::function<QueryVector(std::string_view)> embed_query;

  std::vector<float> embed(std::string_view text) const { return std::move(embed_many({&text, 1})[0]); }
  QueryVector query_vector(std::string_view question) const {
    if (embed_query) return embed_query(question);
    return {embed(question), 1};
  }
};

TextEmbedder lexical_text_embedder();
// Embeds the texts of one call in parallel, a few at a time per thread.
TextEmbedder sentence_text_embedder(std::shared_ptr<const SentenceEncoder> encoder);

}  // namespace orvo::peers
