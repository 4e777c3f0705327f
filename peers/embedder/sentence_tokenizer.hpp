// SentenceTokenizer: the sentence encoder's word-piece tokenizer, a unigram
// model over the scored pieces of its vocabulary.
//
// A text is NFKC-normalised, gets a leading U+2581 and has every space
// replaced by U+2581; the pieces that cover it with the highest total score
// (Viterbi) are its tokens. A code point that no piece starts with is one
// unknown token (id 0, score 0), and a run of unknowns is one token.
//
// Thread safety: immutable after `from_vocabulary`; `encode` may run on many
// threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/result.hpp"

namespace orvo::peers {

class SentenceTokenizer {
 public:
  static constexpr std::int32_t kUnknownId = 0;
  // Ids below this are control symbols that text never produces.
  static constexpr std::int32_t kReservedIds = 6;

  // From the text of vocab.json: an array of [piece, score] pairs whose
  // index is the id; a null score counts as 0.
  static core::Result<SentenceTokenizer, std::string> from_vocabulary(std::string_view json_text);

  std::vector<std::int32_t> encode(std::string_view text) const;
  std::size_t size() const { return scores_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::int32_t, Hash, std::equal_to<>> ids_;
  std::vector<float> scores_;
  std::size_t longest_piece_ = 1;  // in code points
};

}  // namespace orvo::peers
