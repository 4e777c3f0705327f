// TextEmbedder: what turns texts into the embedder stand-in's vectors, and
// how its searches rank. Either the lexical feature hashing alone, or the
// sentence encoder, whose searches also weigh a BM25 score of the words and
// word pairs the question shares with each text (a shared word still
// counts, a rare one more than a common one).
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

struct TextEmbedder {
  std::string model_id;
  std::size_t dimensions = 0;
  // One vector per text, in order.
  std::function<std::vector<std::vector<float>>(std::span<const std::string_view>)> embed_many;
  // Whether searches add the lexical score to the model's.
  bool with_lexical = false;
  // Whether the store keeps its vectors in memory as int8 codes with a scale
  // per vector (the database keeps them as given): scores then differ from
  // float32 ones by the rounding of each component to 1/254 of the
  // vector's largest.
  bool quantise_vectors = false;
  Fusion fusion;
  // What the vectors are, for `stats` and `--help`.
  std::string description;

  std::vector<float> embed(std::string_view text) const { return std::move(embed_many({&text, 1})[0]); }
};

TextEmbedder lexical_text_embedder();
// Embeds the texts of one call in parallel, a few at a time per thread.
TextEmbedder sentence_text_embedder(std::shared_ptr<const SentenceEncoder> encoder);

}  // namespace orvo::peers
