#include "peers/embedder/text_embedder.hpp"

#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "peers/embedder/lexical_embedding.hpp"
#include "peers/embedder/sentence_encoder.hpp"

namespace orvo::peers {

TextEmbedder lexical_text_embedder() {
  TextEmbedder e;
  e.model_id = std::string(kLexicalModelId);
  e.dimensions = kLexicalDimensions;
  e.embed_many = [](std::span<const std::string_view> texts) {
    std::vector<std::vector<float>> out;
    out.reserve(texts.size());
    for (auto t : texts) out.push_back(lexical_embedding(t));
    return out;
  };
  e.with_lexical = true;
  e.folded = true;
  // BM25 over the words' own hashes finds a word that only one text holds,
  // where in the folded vectors it shares a dimension with words of many
  // others; the folded cosine beside it at 0.3 (bench/search_quality_bench.cpp,
  // the lexical-only rows: on npm's pairs 32 of 47 questions against 31 for
  // BM25 alone and 29 for the folded cosine alone; Node.js 33, 33, 30).
  e.fusion = {Fusion::Kind::ZScores, 0.7f, 0};
  e.description = "lexical feature hashing of word unigrams and bigrams, searched by a BM25 score of shared words and word pairs";
  return e;
}

TextEmbedder sentence_text_embedder(std::shared_ptr<const SentenceEncoder> encoder) {
  TextEmbedder e;
  e.model_id = std::string(kSentenceModelId);
  e.dimensions = kSentenceDimensions;
  e.with_lexical = true;
  e.quantise_vectors = true;
  e.embed_many = [encoder](std::span<const std::string_view> texts) {
    // Texts go through the encoder a few at a time: enough rows to read each
    // weight once for several texts, few enough to spread over every core.
    // A call of fewer texts than two batches per core (a book's few pages)
    // gets smaller batches, so that every core still has one.
    constexpr std::size_t kMostPerBatch = 8;
    if (texts.size() <= 1) return encoder->embed_batch(texts);
    const auto cores = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::size_t per_batch = std::clamp<std::size_t>(texts.size() / (2 * cores), 1, kMostPerBatch);
    std::vector<std::vector<float>> out(texts.size());
    const std::size_t batches = (texts.size() + per_batch - 1) / per_batch;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, batches, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t b = r.begin(); b < r.end(); ++b) {
        const std::size_t at = b * per_batch;
        const auto part = texts.subspan(at, std::min(per_batch, texts.size() - at));
        auto vectors = encoder->embed_batch(part);
        for (std::size_t i = 0; i < vectors.size(); ++i) out[at + i] = std::move(vectors[i]);
      }
    });
    return out;
  };
  e.embed_query = [encoder](std::string_view question) {
    auto ids = encoder->tokenizer().encode(question);
    ids.resize(std::min(ids.size(), kQueryChunks * SentenceEncoder::kMaxTokens));
    const std::span<const std::int32_t> all(ids);
    if (all.size() <= SentenceEncoder::kMaxTokens) return QueryVector{encoder->embed_ids(all), all.empty() ? 0u : 1u};
    // As embed does for a longer text: the chunks' vectors weighted by
    // their token counts, at unit length.
    QueryVector q{std::vector<float>(kSentenceDimensions, 0.0f), 0};
    for (std::size_t at = 0; at < all.size(); at += SentenceEncoder::kMaxTokens, ++q.chunks) {
      const auto part = all.subspan(at, std::min(SentenceEncoder::kMaxTokens, all.size() - at));
      const auto v = encoder->embed_ids(part);
      for (std::size_t i = 0; i < v.size(); ++i) q.vector[i] += static_cast<float>(part.size()) * v[i];
    }
    double sq = 0;
    for (float f : q.vector) sq += static_cast<double>(f) * f;
    const float inv = sq > 0 ? static_cast<float>(1.0 / std::sqrt(sq)) : 0.0f;
    for (auto& f : q.vector) f *= inv;
    return q;
  };
  e.description = "sentence encoder (a two-layer transformer, 512 dimensions), ranked together with a BM25 score of shared words and word pairs";
  return e;
}

}  // namespace orvo::peers
