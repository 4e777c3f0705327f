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

// How a text search ranks the pages its documents come from (a document's
// page is its metadata's `book` and `page`; a document without `page` is a
// page of its own): a page with many documents near every question must not
// come first for questions about other pages, nor fill the answer. A page
// scores by its best documents (never by how many it has); the answer lists
// pages in that order, each with its best few documents, and every hit
// carries its page's score.
struct PageRanking {
  bool enabled = true;
  // The defaults were chosen on npm's manual and checked on the Node.js API
  // docs and markdownlint's rules (bench/search_quality_bench.cpp,
  // BM_PageRanking, the stand-in's pairs as the stack indexes them, with
  // the question's function words left out and words by their stems):
  // a page scores by its best pair's fused score. npm 16/16 plain, 5/15
  // paraphrased, 15/16 of the whole-stack questions, the most crowding page
  // among the first three for 0.15 of the questions (before: 16, 4, 14 and
  // 0.66); Node.js 16, 8, 15 and 0.15 (before 16, 6, 15, 0.11); markdownlint
  // 16, 8, 16, 0.17 (before 16, 8, 16, 0.13). Fusing a page's parts (its
  // best pairs' model and lexical scores apart, its text as one, its name)
  // and the hub measures gained nothing there: they are off by default.
  //
  // Whether a page scores by the mean of its best `best` documents' fused
  // scores (the model's and the lexical one fused as the documents' are),
  // in place of fusing its model and lexical scores as a page's.
  bool fuse_first = true;
  // The page's model score: the mean of its best `best` documents' scores.
  std::size_t best = 1;
  // z-score weight of the page's lexical score against its model score:
  // BM25 of the page's documents as one text when `page_text`, else the
  // mean of its best `best` documents' own BM25 scores.
  float lexical_weight = 0.7f;
  bool page_text = false;
  // z-score weight, beside those two, of a BM25 score of the page's name.
  float name_weight = 0.0f;
  // Each document's model score less hub_weight times its mean cosine with
  // its hub_neighbours nearest documents of other pages (a cross-domain
  // similarity local scaling: a document near many others counts for less).
  float hub_weight = 0.0f;
  std::size_t hub_neighbours = 10;
  // The same scaling for pages as targets: the page's model score less
  // hub_weight times the mean of its best scores for the hub_neighbours
  // documents of other pages it is nearest to, as if they were questions.
  bool hub_by_page = false;
  // Documents of one page in the answer.
  std::size_t per_page = 3;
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
  PageRanking pages;
  // Whether a question's lexical score leaves out its function words
  // (lexical_question_terms).
  bool skip_function_words = true;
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
