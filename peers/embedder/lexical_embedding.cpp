#include "peers/embedder/lexical_embedding.hpp"

#include <algorithm>
#include <cmath>

namespace orvo::peers {

namespace {

constexpr std::uint64_t kFnvOffset = 1469598103934665603ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

std::uint64_t fnv1a(std::uint64_t h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

// Mixes the bits so that the low bits (the dimension) and the top bit (the
// sign) are independent of each other.
std::uint64_t finalize(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

// Bigrams weigh less: they sharpen matches of phrases without letting word
// order dominate single shared words.
constexpr float kUnigramWeight = 1.0f;
constexpr float kBigramWeight = 0.5f;

}  // namespace

std::vector<std::string_view> lexical_words(std::string_view text, std::vector<char>& lowered) {
  lowered.assign(text.begin(), text.end());
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  std::vector<std::string_view> words;
  const std::string_view all(lowered.data(), lowered.size());
  std::size_t i = 0;
  while (i < all.size()) {
    while (i < all.size() && !is_word_byte(static_cast<unsigned char>(all[i]))) ++i;
    std::size_t start = i;
    while (i < all.size() && is_word_byte(static_cast<unsigned char>(all[i]))) ++i;
    if (i > start) words.push_back(all.substr(start, i - start));
  }
  return words;
}

std::string_view leading_words(std::string_view text, std::size_t words, std::size_t bytes) {
  if (text.size() > bytes) {
    std::size_t end = bytes;
    // Not inside a UTF-8 sequence: back to the byte that starts one.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
  }
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && !is_word_byte(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size()) break;
    while (i < text.size() && is_word_byte(static_cast<unsigned char>(text[i]))) ++i;
    if (++seen == words) return text.substr(0, i);
  }
  return text;
}

namespace {

// English words that say how a question is asked, not what about: in a
// question they match the texts that happen to be phrased alike.
bool function_word(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "a",     "about", "am",   "an",    "and",   "any",  "are",   "as",    "at",   "be",    "been", "but",
      "by",    "can",   "could", "did",  "do",    "does", "doing", "for",   "from", "had",   "has",  "have",
      "how",   "i",     "if",   "in",    "into",  "is",   "it",    "its",   "me",   "might", "my",   "of",
      "on",    "or",    "our",  "shall", "should", "so",  "some",  "than",  "that", "the",   "their", "them",
      "then",  "there", "these", "they", "this",  "those", "to",   "was",   "we",   "were",  "what", "when",
      "where", "which", "who",  "whom",  "why",   "will", "with",  "would", "you",  "your"};
  return std::binary_search(std::begin(kWords), std::end(kWords), w);
}

// A word without the common English endings ("-s", "-ed", "-ing", then a
// final "e"), so that "deprecated" and "deprecate", "packages" and
// "package" count as one word: a crude stem, only ever a prefix.
std::string_view stem(std::string_view w) {
  auto strip = [&](std::string_view end, std::size_t keep) {
    if (w.size() >= end.size() + keep && w.substr(w.size() - end.size()) == end) {
      w.remove_suffix(end.size());
      return true;
    }
    return false;
  };
  if (!strip("ing", 3) && !strip("ed", 3) && !(w.size() > 1 && w[w.size() - 2] == 's')) strip("s", 3);
  strip("e", 3);
  return w;
}

// Calls fn(hash, is_pair) for every word and word pair of `text`, the hash
// already mixed; with `questions`, not for function words nor the pairs that
// hold one; with `stems`, of the words' stems.
template <class Fn>
void for_each_feature(std::string_view text, Fn fn, bool questions = false, bool stems = false) {
  std::vector<char> lowered;
  auto words = lexical_words(text, lowered);
  std::vector<char> skip(words.size(), 0);
  for (std::size_t i = 0; i < words.size(); ++i) {
    skip[i] = questions && function_word(words[i]);
    if (stems) words[i] = stem(words[i]);
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (skip[i]) continue;
    const std::uint64_t h = fnv1a(kFnvOffset, words[i]);
    fn(finalize(h), false);
    if (i + 1 < words.size() && !skip[i + 1]) {
      fn(finalize(fnv1a(fnv1a(h, " "), words[i + 1])), true);
    }
  }
}

}  // namespace

std::vector<LexicalFeature> lexical_sparse_embedding(std::string_view text, std::size_t dimensions) {
  std::vector<float> dense(dimensions, 0.0f);
  for_each_feature(text, [&](std::uint64_t h, bool pair) {
    const float w = pair ? kBigramWeight : kUnigramWeight;
    dense[static_cast<std::size_t>(h % dimensions)] += (h >> 63) != 0 ? -w : w;
  });
  double norm = 0;
  for (float v : dense) norm += static_cast<double>(v) * v;
  std::vector<LexicalFeature> out;
  if (norm == 0) return out;
  const float inv = static_cast<float>(1.0 / std::sqrt(norm));
  for (std::size_t i = 0; i < dense.size(); ++i) {
    if (dense[i] != 0.0f) out.push_back({static_cast<std::uint32_t>(i), dense[i] * inv});
  }
  return out;
}

namespace {

LexicalTerms terms_of(std::string_view text, bool questions) {
  LexicalTerms out;
  for_each_feature(
      text,
      [&](std::uint64_t h, bool pair) {
        out.terms.push_back({static_cast<std::uint32_t>(h >> 32), 1.0f, pair});
        out.words += pair ? 0.0f : 1.0f;
      },
      questions, true);
  std::sort(out.terms.begin(), out.terms.end(), [](const LexicalTerm& a, const LexicalTerm& b) { return a.hash < b.hash; });
  std::size_t kept = 0;
  for (const auto& t : out.terms) {
    if (kept > 0 && out.terms[kept - 1].hash == t.hash) {
      out.terms[kept - 1].count += t.count;
    } else {
      out.terms[kept++] = t;
    }
  }
  out.terms.resize(kept);
  return out;
}

}  // namespace

LexicalTerms lexical_terms(std::string_view text) { return terms_of(text, false); }
LexicalTerms lexical_question_terms(std::string_view text) { return terms_of(text, true); }

std::vector<float> lexical_embedding(std::string_view text, std::size_t dimensions) {
  std::vector<float> dense(dimensions, 0.0f);
  for (const auto& f : lexical_sparse_embedding(text, dimensions)) dense[f.index] = f.weight;
  return dense;
}

}  // namespace orvo::peers
