#include "peers/embedder/text_embedder.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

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
  e.description = "lexical feature hashing of word unigrams and bigrams";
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
    constexpr std::size_t kPerBatch = 8;
    if (texts.size() <= kPerBatch) return encoder->embed_batch(texts);
    std::vector<std::vector<float>> out(texts.size());
    const std::size_t batches = (texts.size() + kPerBatch - 1) / kPerBatch;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, batches, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t b = r.begin(); b < r.end(); ++b) {
        const std::size_t at = b * kPerBatch;
        const auto part = texts.subspan(at, std::min(kPerBatch, texts.size() - at));
        auto vectors = encoder->embed_batch(part);
        for (std::size_t i = 0; i < vectors.size(); ++i) out[at + i] = std::move(vectors[i]);
      }
    });
    return out;
  };
  e.description = "sentence encoder (a two-layer transformer, 512 dimensions), ranked together with lexical feature hashing";
  return e;
}

}  // namespace orvo::peers
