// SentenceEncoder: a small transformer sentence encoder (two layers, 512
// output dimensions) run on the CPU from the weights of its model folder:
// model.json (the weight manifest), its float32 shards and vocab.json.
//
// A text's vector is the L2-normalised tanh projection of the mean of its
// tokens' outputs. Texts longer than `kMaxTokens` tokens are encoded in
// chunks of that size, and their chunk vectors averaged by token count.
// Texts without tokens get the zero vector.
//
// Thread safety: immutable after `load`; `embed` may run on many threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "peers/embedder/encoder_kernels.hpp"
#include "peers/embedder/sentence_tokenizer.hpp"

namespace orvo::peers {

inline constexpr std::size_t kSentenceDimensions = 512;
// The model name the service reports and stores beside its vectors; it
// changes whenever the weights or the function do.
inline constexpr std::string_view kSentenceModelId = "use-lite-en-0.2.0-512";

class SentenceEncoder {
 public:
  static constexpr std::size_t kMaxTokens = 128;

  // Reads and checks every weight the forward pass needs. `kernels` chooses
  // the inner loops; the reference ones are there to be measured against.
  static core::Result<std::unique_ptr<SentenceEncoder>, std::string> load(
      const std::filesystem::path& dir, EncoderKernels kernels = EncoderKernels::Vectorised);

  const SentenceTokenizer& tokenizer() const { return tokenizer_; }

  // The vector of one sequence of at most kMaxTokens ids (more are ignored).
  std::vector<float> embed_ids(std::span<const std::int32_t> ids) const;
  std::vector<float> embed(std::string_view text) const;
  // Several texts at once: their tokens go through the dense layers together,
  // which reads every weight once per batch rather than once per text.
  std::vector<std::vector<float>> embed_batch(std::span<const std::string_view> texts) const;

  ~SentenceEncoder();

 private:
  struct Weights;
  SentenceEncoder(SentenceTokenizer tokenizer, std::unique_ptr<Weights> weights, EncoderKernels kernels);
  // load, with JSON type errors thrown.
  static core::Result<std::unique_ptr<SentenceEncoder>, std::string> load_checked(const std::filesystem::path& dir,
                                                                                  EncoderKernels kernels);
  // Vectors of the sequences, each at most kMaxTokens ids long.
  std::vector<std::vector<float>> run(std::span<const std::span<const std::int32_t>> sequences) const;

  SentenceTokenizer tokenizer_;
  std::unique_ptr<Weights> w_;
  EncoderKernels kernels_;
};

// The model folder: `ORVO_EMBEDDER_MODEL_DIR` when set, else the cache the
// setup script fills, under $XDG_CACHE_HOME (or ~/.cache).
std::filesystem::path default_model_dir();

}  // namespace orvo::peers
