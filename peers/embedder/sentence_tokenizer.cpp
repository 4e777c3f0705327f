/*
 * Turns text into token ids by finding the best-scoring way to cover it with vocabulary pieces.
 * `from_vocabulary` validates the JSON and fills three members: scores indexed by id, a map from
 * piece to id, and the longest piece's length, which bounds the search. `encode` normalises and
 * marks the text, runs forward over its code points keeping the best way to reach each position,
 * then walks back to collect the ids. It only reads those members.
 */
#include "peers/embedder/sentence_tokenizer.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <limits>

#include "core/json/json.hpp"
#include "core/text/utf8.hpp"

namespace orvo::peers {

using core::Err;

namespace {

constexpr std::string_view kSpaceMark = "\xE2\x96\x81";  // U+2581

// Falls back to the unchanged text when ICU reports a failure, so `encode` needs no error path.
// The normalizer instance belongs to ICU and is not deleted here.
std::string nfkc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || n == nullptr) return std::string(text);
  const icu::UnicodeString in =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString out = n->normalize(in, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string s;
  out.toUTF8String(s);
  return s;
}

}  // namespace

core::Result<SentenceTokenizer, std::string> SentenceTokenizer::from_vocabulary(std::string_view json_text) {
  auto parsed = core::json::parse(json_text);
  if (!parsed.ok()) return Err{"vocabulary: " + parsed.error().to_string()};
  const auto& v = parsed.value();
  if (!v.is_array() || v.size() <= static_cast<std::size_t>(kReservedIds))
    return Err{std::string("vocabulary: not an array of pieces")};
  SentenceTokenizer t;
  t.scores_.reserve(v.size());
  t.ids_.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto& e = v[i];
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !(e[1].is_number() || e[1].is_null()))
      return Err{"vocabulary: entry " + std::to_string(i) + " is not [piece, score]"};
    // Reserved entries get a score too, so that the position in `scores_` stays equal to the id.
    t.scores_.push_back(e[1].is_null() ? 0.0f : e[1].get<float>());
    // Reserved pieces stay out of `ids_`, which is why text that spells one cannot match it.
    if (i < static_cast<std::size_t>(kReservedIds)) continue;
    const auto& piece = e[0].get_ref<const std::string&>();
    if (piece.empty() || !core::is_valid_utf8(piece))
      return Err{"vocabulary: entry " + std::to_string(i) + " is not a UTF-8 piece"};
    std::size_t length = 0;
    // Counts code points, not bytes: U+2581 followed by "the" is 6 bytes but 4 code points, the
    // unit in which `encode` steps.
    for (std::size_t pos = 0; pos < piece.size(); ++length) (void)core::decode_utf8_at(piece, pos);
    t.longest_piece_ = std::max(t.longest_piece_, length);
    // `emplace` keeps the existing entry, so a piece listed twice maps to its first id.
    t.ids_.emplace(piece, static_cast<std::int32_t>(i));
  }
  return t;
}

std::vector<std::int32_t> SentenceTokenizer::encode(std::string_view raw) const {
  const std::string text = nfkc(core::is_valid_utf8(raw) ? std::string(raw) : core::utf8_lossy(raw));
  // Without this return, the leading mark alone would be tokenised and an empty text would yield a
  // token.
  if (text.empty()) return {};
  std::string marked(kSpaceMark);
  marked.reserve(text.size() * 2 + kSpaceMark.size());
  // Going byte by byte is fine, as the byte for a space never occurs inside a multi-byte UTF-8
  // sequence.
  for (char c : text) {
    if (c == ' ') {
      marked.append(kSpaceMark);
    } else {
      marked.push_back(c);
    }
  }
  // Byte offsets of the code points, with the end as the last entry.
  std::vector<std::size_t> starts;
  starts.reserve(marked.size() + 1);
  for (std::size_t pos = 0; pos < marked.size();) {
    starts.push_back(pos);
    (void)core::decode_utf8_at(marked, pos);
  }
  const std::size_t n = starts.size();
  starts.push_back(marked.size());

  // best[i]: the highest score of a tokenisation of the first i code points,
  // reached by the token from[i] .. i with id id_of[i].
  constexpr float kNone = -std::numeric_limits<float>::infinity();
  std::vector<float> best(n + 1, kNone);
  std::vector<std::size_t> from(n + 1, 0);
  std::vector<std::int32_t> id_of(n + 1, kUnknownId);
  best[0] = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (best[i] == kNone) continue;
    bool single = false;
    const std::size_t last = std::min(n, i + longest_piece_);
    for (std::size_t j = i + 1; j <= last; ++j) {
      auto it = ids_.find(std::string_view(marked).substr(starts[i], starts[j] - starts[i]));
      if (it == ids_.end()) continue;
      if (j == i + 1) single = true;
      const float s = best[i] + scores_[static_cast<std::size_t>(it->second)];
      // Strictly greater, so on a tie the earlier start wins, which means the longer last piece.
      if (s > best[j]) {
        best[j] = s;
        from[j] = i;
        id_of[j] = it->second;
      }
    }
    // Lets the search pass a code point that has no piece of its own. If "▁ca" reaches position 3
    // at -0.5 and "▁caf" reaches 4 at -2, an unknown "f" replaces the latter, since -0.5 > -2.
    if (!single && best[i] > best[i + 1]) {
      best[i + 1] = best[i];
      from[i + 1] = i;
      id_of[i + 1] = kUnknownId;
    }
  }
  std::vector<std::int32_t> ids;
  // `from[j]` is smaller than j, so the walk ends at 0; it yields the ids last to first.
  for (std::size_t j = n; j > 0; j = from[j]) ids.push_back(id_of[j]);
  std::vector<std::int32_t> out;
  out.reserve(ids.size());
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    if (*it == kUnknownId && !out.empty() && out.back() == kUnknownId) continue;
    out.push_back(*it);
  }
  return out;
}

}  // namespace orvo::peers
