/*
 * Answers OpenAI-style chat and transcription requests without a model, by picking and rearranging
 * text found in the prompt. handle_llm_request checks path, method and token, then hands over to
 * chat_completion or transcription. chat_completion tries the last user message as a Q&A
 * extraction prompt, then as a transcript clean-up, and otherwise picks one sentence out of the
 * messages. For Q&A the Markdown is cut into sections, their sentences and then stretches, and
 * groups of stretches become pairs. The state that changes between requests is the reply counter;
 * the static word lists are const.
 */
#include "peers/llm/llm_lite.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/text/front_matter.hpp"

namespace orvo::peers {
namespace {

using core::http::Request;
using core::http::Response;
using core::json::OrderedValue;
using core::json::Value;

// Atomic because several threads may build replies at once. fetch_add returns the old value, so
// chat_completion adds 1 and the first id ends in 1.
std::atomic<std::uint64_t> g_reply_counter{0};

// The result is a view into `s`, so it lives no longer than the text it was cut from.
std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// substr clamps its length, so an `s` shorter than `p` simply compares unequal and nothing throws.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Builds the nested shape {"error": {"message": ..., "type": ...}} that the handlers below share
// for their failures.
Response error_reply(unsigned status, std::string_view message, std::string_view type) {
  OrderedValue detail = OrderedValue::object();
  detail["message"] = std::string(message);
  detail["type"] = std::string(type);
  OrderedValue body = OrderedValue::object();
  body["error"] = std::move(detail);
  return Response::json(status, core::json::dump(body));
}

// Markdown line to plain prose: list and quote markers, emphasis, code ticks
// and link targets go; the words stay.
std::string plain_line(std::string_view line) {
  line = trim(line);
  for (std::string_view marker : {"- ", "* ", "+ ", "> "}) {
    if (starts_with(line, marker)) {
      line.remove_prefix(marker.size());
      break;
    }
  }
  // A list number goes only when digits, a dot and a space follow each other: "12. Install" has
  // digits = 2 and loses four characters, while "3.5 GB" stays whole.
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits > 0 && digits + 1 < line.size() && line[digits] == '.' && line[digits + 1] == ' ')
    line.remove_prefix(digits + 2);
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '*' || c == '`' || (c == '_' && i + 1 < line.size() && line[i + 1] == '_')) continue;
    if (c == ']' && i + 1 < line.size() && line[i + 1] == '(') {
      // For "[docs](a/b)" the opening bracket is dropped below and the jump to `close` skips the
      // target, leaving "docs". Without a closing parenthesis the characters are kept, so no text
      // after them is lost.
      const auto close = line.find(')', i + 2);
      if (close != std::string_view::npos) {
        i = close;
        continue;
      }
    }
    if (c == '[') continue;
    out += c;
  }
  return out;
}

// Splits at '.', '!' or '?' when whitespace or the end of the text follows, so "Uses v1.2 now.
// Done" gives "Uses v1.2 now." and "Done".
std::vector<std::string> sentences_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The loop runs one step past the last character to emit a tail without closing punctuation.
  // `end` is tested first in `stop`, so text[i] is not read at that position.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool end = i == text.size();
    const bool stop = !end && (text[i] == '.' || text[i] == '!' || text[i] == '?') &&
                      (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n' || text[i + 1] == '\t');
    if (!end && !stop) continue;
    const std::size_t stop_at = end ? i : i + 1;
    std::string_view s = trim(text.substr(start, stop_at - start));
    // A text that ends in a stop leaves an empty tail on the extra pass; dropping it here lets
    // callers rely on sentences being non-empty.
    if (!s.empty()) out.emplace_back(s);
    start = stop_at;
  }
  return out;
}

struct Section {
  std::string heading;
  std::vector<std::string> sentences;
};

// Markdown to sections of plain sentences. Code blocks, HTML comments (also
// those over several lines), images and raw HTML lines are left out; a
// table row becomes one sentence of its cells; a blank line, a list item or
// a heading ends a paragraph, so list items never run into each other.
std::vector<Section> sections_of(std::string_view document) {
  // Starts with one section without a heading, for text before the first heading. It also means
  // back() here and front() in qa_pairs_from_document always have an element.
  std::vector<Section> sections(1);
  std::string paragraph;
  // Moves the collected paragraph into the section that is last at the time of the call. It must
  // therefore run before a new section is pushed, or the text would land under the wrong heading.
  auto flush = [&] {
    for (auto& s : sentences_of(paragraph)) sections.back().sentences.push_back(std::move(s));
    paragraph.clear();
  };
  bool in_fence = false;
  bool in_comment = false;
  std::size_t pos = 0;
  while (pos < document.size()) {
    auto nl = document.find('\n', pos);
    if (nl == std::string_view::npos) nl = document.size();
    std::string_view line = trim(document.substr(pos, nl - pos));
    // A last line without a newline has nl == size, so pos becomes size + 1 and the loop ends.
    pos = nl + 1;
    // Tested before the fences, so a fence marker inside a comment does not toggle in_fence. The
    // line holding the closing mark is left out as a whole.
    if (in_comment) {
      if (line.find("-->") != std::string_view::npos) in_comment = false;
      continue;
    }
    if (starts_with(line, "```") || starts_with(line, "~~~")) {
      flush();
      in_fence = !in_fence;
      continue;
    }
    // Comes before the comment, heading and table tests, so a '#' line in a shell example is not
    // taken for a heading.
    if (in_fence) continue;
    if (starts_with(line, "<!--")) {
      flush();
      in_comment = line.find("-->") == std::string_view::npos;
      continue;
    }
    if (line.empty() || starts_with(line, "![") || starts_with(line, "<")) {
      flush();
      continue;
    }
    std::size_t level = 0;
    while (level < line.size() && line[level] == '#') ++level;
    // One to six '#' and then a space are needed, so "#tag" stays ordinary text.
    if (level >= 1 && level <= 6 && level < line.size() && line[level] == ' ') {
      flush();
      std::string_view h = trim(line.substr(level));
      while (!h.empty() && h.back() == '#') h.remove_suffix(1);
      sections.push_back({plain_line(trim(h)), {}});
      continue;
    }
    // front() is valid because empty lines were handled above.
    if (line.front() == '|') {
      flush();
      if (line.find_first_not_of("|-: ") == std::string_view::npos) continue;  // the rule under a header row
      std::string row;
      // Begins after the opening bar. "| a | | c |" yields the cells "a", "" and "c"; the empty
      // one is skipped and the row becomes "a, c".
      std::size_t cell = 1;
      while (cell < line.size()) {
        auto bar = line.find('|', cell);
        if (bar == std::string_view::npos) bar = line.size();
        const std::string text = plain_line(line.substr(cell, bar - cell));
        if (!text.empty()) row += (row.empty() ? "" : ", ") + text;
        cell = bar + 1;
      }
      // The row goes in directly, not through sentences_of, so a full stop inside a cell does not
      // split it.
      if (!row.empty()) sections.back().sentences.push_back(std::move(row));
      continue;
    }
    // Looks at the line before plain_line strips its marker. For a numbered item the first
    // non-digit must be where the first ". " begins: "12. Run" matches at 2 on both sides, "2024
    // was good. Then" does not.
    const bool item = starts_with(line, "- ") || starts_with(line, "* ") || starts_with(line, "+ ") ||
                      (!line.empty() && line.front() >= '0' && line.front() <= '9' &&
                       line.find(". ") != std::string_view::npos &&
                       line.find_first_not_of("0123456789") == line.find(". "));
    if (item) flush();
    // Wrapped lines are joined by a space, and sentences are cut only at the flush, so a sentence
    // running over two lines stays whole.
    if (!paragraph.empty()) paragraph += ' ';
    paragraph += plain_line(line);
  }
  flush();
  return sections;
}

// Gives the distinct lower-case words that extractive_answer compares and question_for passes on
// as already known. Hyphens and underscores separate words here, unlike in key_terms.
std::set<std::string> words_of(std::string_view text) {
  static const std::set<std::string> stop = {"the", "and", "what", "does", "for", "with", "this", "that",
                                             "from", "are", "was", "how", "why", "who", "which", "about",
                                             "into", "your", "you", "can", "its", "has", "have", "say"};
  std::set<std::string> out;
  std::string w;
  auto flush = [&] {
    // The length counts bytes, not characters. Bytes from 0x80 up are kept as they are, so UTF-8
    // words stay whole but are not lower-cased.
    if (w.size() >= 3 && !stop.count(w)) out.insert(w);
    w.clear();
  };
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) w += c;
    else if (c >= 'A' && c <= 'Z') w += static_cast<char>(c - 'A' + 'a');
    else if (static_cast<unsigned char>(c) >= 0x80) w += c;
    else flush();
  }
  flush();
  return out;
}

// The categories a section may belong to: the ones that every caller asks
// for (the page processing asks for all eight, the book indexing for these
// four), so every section lands in a category that is asked.
constexpr std::array<std::string_view, 4> kPairCategories = {"business", "technology", "commercial", "people"};

// A stretch of one section: a few sentences, one pair's worth.
struct Stretch {
  // Not owned: points into the `sections` vector of qa_pairs_from_document, which must not grow or
  // move while stretches exist.
  const Section* section;
  std::string text;
};

constexpr std::size_t kStretchSentences = 4;
// Counted in bytes. Whichever of the two limits is met first closes the stretch.
constexpr std::size_t kStretchBytes = 700;

// Packs sentences greedily and in order; nine short ones give stretches of 4, 4 and 1.
std::vector<std::string> stretches_of(const std::vector<std::string>& sentences) {
  std::vector<std::string> out;
  std::string current;
  std::size_t count = 0;
  for (const auto& s : sentences) {
    // `count > 0` lets a sentence longer than kStretchBytes form a stretch of its own instead of
    // pushing an empty one before it.
    if (count > 0 && (count == kStretchSentences || current.size() + s.size() > kStretchBytes)) {
      out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      current.clear();
      count = 0;
    }
    if (!current.empty()) current += ' ';
    current += s;
    ++count;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// The most frequent words of `text` (ties by first appearance), leaving out
// those of `known`.
std::vector<std::string> key_terms(std::string_view text, const std::set<std::string>& known, std::size_t n) {
  static const std::set<std::string> stop = {
      "the",   "and",  "what",  "does",  "for",   "with",  "this",  "that",  "from",   "are",   "was",
      "how",   "why",  "who",   "which", "about", "into",  "your",  "you",   "can",    "its",   "has",
      "have",  "say",  "will",  "when",  "then",  "than",  "there", "their", "them",   "they",  "these",
      "those", "been", "being", "not",   "but",   "all",   "any",   "each",  "also",   "only",  "such",
      "may",   "must", "should", "would", "could", "one",  "use",   "used",  "using",  "see",   "more",
      "most",  "other", "some", "same",  "like",  "where", "while", "here",  "set",    "new",   "following"};
  // A vector with a linear search rather than a map, because the order of first appearance decides
  // ties.
  std::vector<std::pair<std::string, std::size_t>> counts;  // in order of first appearance
  std::string w;
  auto flush = [&] {
    while (!w.empty() && (w.back() == '-' || w.back() == '_')) w.pop_back();
    // Pure numbers are left out as well as stop words and words the question already holds.
    if (w.size() >= 3 && !stop.count(w) && !known.count(w) && w.find_first_not_of("0123456789") != std::string::npos) {
      auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& e) { return e.first == w; });
      if (it == counts.end()) counts.emplace_back(w, 1);
      else ++it->second;
    }
    w.clear();
  };
  for (char c : text) {
    // A hyphen or underscore counts only inside a word, so "base-path" is one term and a leading
    // dash is ignored.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || ((c == '-' || c == '_') && !w.empty())) w += c;
    else if (c >= 'A' && c <= 'Z') w += static_cast<char>(c - 'A' + 'a');
    else if (static_cast<unsigned char>(c) >= 0x80) w += c;
    else flush();
  }
  flush();
  // Must be a stable sort: equal counts keep their order of first appearance, which keeps the
  // questions deterministic.
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < counts.size() && out.size() < n; ++i) out.push_back(counts[i].first);
  return out;
}

// The heading turned into a question about the page, with the key terms of
// the answer after it: "What does <title> say about <heading>? (a, b, c)".
std::string question_for(const std::string& title, const std::vector<std::string>& headings,
                         const std::string& answer) {
  std::string subject;
  for (const auto& h : headings) {
    // A heading equal to the title would only repeat it, so it is left out. If nothing else
    // remains, the question becomes "What is <title>?".
    if (h == title) continue;
    if (!subject.empty()) subject += ", ";
    subject += h;
  }
  std::string q;
  if (subject.empty()) {
    q = title.empty() ? "What is this document about?" : "What is " + title + "?";
  } else if (headings.size() == 1 && subject.back() == '?') {
    // A single heading that already is a question is used as it stands: title "Setup" and heading
    // "Why?" give "Setup: Why?".
    q = title.empty() ? subject : title + ": " + subject;
  } else {
    q = title.empty() ? "What about " + subject + "?" : "What does " + title + " say about " + subject + "?";
  }
  // The words of the question so far count as known, so the terms in brackets add something new,
  // at most four of them.
  const auto terms = key_terms(answer, words_of(q), 4);
  if (!terms.empty()) {
    q += " (";
    for (std::size_t i = 0; i < terms.size(); ++i) q += (i ? ", " : "") + terms[i];
    q += ")";
  }
  return q;
}

// Reads the number after the lead: "Extract up to 5 question-answer" gives 5, as parsing stops at
// the space.
std::size_t requested_pairs(std::string_view user_prompt) {
  constexpr std::string_view kLead = "Extract up to ";
  const auto at = user_prompt.find(kLead);
  // Stays in force when the lead is missing, and also when no number follows or it overflows,
  // since from_chars then leaves `n` unchanged.
  std::size_t n = 10;
  if (at != std::string_view::npos) {
    const char* first = user_prompt.data() + at + kLead.size();
    const char* last = user_prompt.data() + user_prompt.size();
    std::from_chars(first, last, n);
  }
  return n;
}

// A member's text, or "" when it is absent or not a string: nlohmann's
// value() would throw on a member of another type.
std::string_view string_member(const Value& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The text of one message: its content string, or the text parts of a list.
std::string message_text(const Value& m) {
  auto it = m.find("content");
  if (it == m.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // Stays empty for null content or any other type that is neither a string nor a list; in a list,
  // parts that are not text are skipped.
  std::string out;
  if (it->is_array()) {
    for (const auto& part : *it) {
      if (part.is_object() && string_member(part, "type") == "text" && part.contains("text") &&
          part["text"].is_string()) {
        if (!out.empty()) out += '\n';
        out += string_member(part, "text");
      }
    }
  }
  return out;
}

// "openai/v1/" becomes "/openai/v1", and "/" becomes "", so the endpoint paths can be appended
// directly.
std::string normalised_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return {};
  return base.front() == '/' ? std::string(base) : "/" + std::string(base);
}

Response chat_completion(const Request& request) {
  auto parsed = core::json::parse(request.body);
  if (!parsed.ok()) return error_reply(400, "Request body is not valid JSON: " + parsed.error().to_string(), "invalid_request_error");
  const Value& body = parsed.value();
  // contains() comes before each lookup because operator[] on a const JSON value must not be given
  // a missing key.
  if (!body.is_object() || !body.contains("model") || !body["model"].is_string())
    return error_reply(400, "The request needs a string `model`", "invalid_request_error");
  if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty())
    return error_reply(400, "The request needs a non-empty `messages` array", "invalid_request_error");
  if (body.contains("stream") && body["stream"].is_boolean() && body["stream"].get<bool>())
    return error_reply(400, "Streaming is not supported by orvo_llm_lite", "invalid_request_error");

  std::string context;
  std::string last_user;
  // `context` collects the text of all roles in order, while `last_user` is overwritten until the
  // last user message remains. Without a user message it stays empty, and the answer falls back to
  // the first usable sentence.
  for (const auto& m : body["messages"]) {
    if (!m.is_object()) return error_reply(400, "Every message must be an object", "invalid_request_error");
    if (!m.contains("role") || !m["role"].is_string())
      return error_reply(400, "Every message needs a string `role`", "invalid_request_error");
    const std::string text = message_text(m);
    if (string_member(m, "role") == "user") last_user = text;
    if (!context.empty()) context += '\n';
    context += text;
  }

  std::string content;
  // The two fixed prompt forms are recognised first; extractive_answer takes whatever matches
  // neither.
  if (is_qa_extraction_prompt(last_user)) {
    OrderedValue pairs = OrderedValue::array();
    for (auto& p : qa_pairs_from_document(qa_prompt_document(last_user), qa_prompt_category(last_user),
                                          requested_pairs(last_user))) {
      OrderedValue pair = OrderedValue::object();
      pair["question"] = std::move(p.question);
      pair["answer"] = std::move(p.answer);
      pairs.push_back(std::move(pair));
    }
    // The array is sent as text inside the message's content string, not as nested JSON.
    content = core::json::dump(pairs);
  } else if (auto transcript = cleaned_transcript(last_user)) {
    content = std::move(*transcript);
  } else {
    content = extractive_answer(last_user, context);
  }

  // Rough estimate of four bytes a token, with 1 added so it is not zero: 400 bytes count as 101.
  // Both figures are taken here because `content` is moved into the message below.
  const auto prompt_tokens = static_cast<std::uint32_t>(context.size() / 4 + 1);
  const auto completion_tokens = static_cast<std::uint32_t>(content.size() / 4 + 1);
  OrderedValue message = OrderedValue::object();
  message["role"] = "assistant";
  message["content"] = std::move(content);
  OrderedValue choice = OrderedValue::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = "stop";
  OrderedValue usage = OrderedValue::object();
  usage["prompt_tokens"] = prompt_tokens;
  usage["completion_tokens"] = completion_tokens;
  usage["total_tokens"] = prompt_tokens + completion_tokens;
  OrderedValue reply = OrderedValue::object();
  reply["id"] = fmt::format("chatcmpl-lite-{}", g_reply_counter.fetch_add(1) + 1);
  reply["object"] = "chat.completion";
  reply["created"] = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  reply["model"] = body["model"].get<std::string>();
  reply["choices"] = OrderedValue::array({std::move(choice)});
  reply["usage"] = std::move(usage);
  return Response::json(200, core::json::dump(reply));
}

// Checks that the body looks like a form with a `file` part; the audio itself has no influence on
// the fixed reply.
Response transcription(const Request& request) {
  const auto type = request.header("Content-Type");
  if (!type || !starts_with(*type, "multipart/form-data") || type->find("boundary=") == std::string_view::npos)
    return error_reply(400, "Expected a multipart/form-data body", "invalid_request_error");
  if (request.body.find("name=\"file\"") == std::string::npos)
    return error_reply(400, "The form has no `file` part", "invalid_request_error");
  OrderedValue reply = OrderedValue::object();
  reply["text"] = std::string(kLiteTranscriptionText);
  return Response::json(200, core::json::dump(reply));
}

}  // namespace

// All three marks must match the prompt's wording exactly. A caller that rewords its prompt gets a
// single sentence back instead of a JSON array.
bool is_qa_extraction_prompt(std::string_view user_prompt) {
  return starts_with(user_prompt, "Extract up to ") &&
         user_prompt.find(" question-answer pairs related to \"") != std::string_view::npos &&
         user_prompt.find("\nDocument:\n---\n") != std::string_view::npos;
}

std::string_view qa_prompt_document(std::string_view user_prompt) {
  constexpr std::string_view kOpen = "\nDocument:\n---\n";
  constexpr std::string_view kClose = "\n---\n\nReturn ONLY a JSON array";
  const auto open = user_prompt.find(kOpen);
  if (open == std::string_view::npos) return {};
  const auto start = open + kOpen.size();
  // Searches from the end, so a document that quotes the closing text itself is not cut short.
  const auto close = user_prompt.rfind(kClose);
  if (close == std::string_view::npos || close < start) return user_prompt.substr(start);
  return user_prompt.substr(start, close - start);
}

// Takes what stands between the quotes after the lead, as a view into the prompt. A missing quote
// gives an empty view, which matches no category.
std::string_view qa_prompt_category(std::string_view user_prompt) {
  constexpr std::string_view kLead = " question-answer pairs related to \"";
  const auto at = user_prompt.find(kLead);
  if (at == std::string_view::npos) return {};
  const auto start = at + kLead.size();
  const auto close = user_prompt.find('"', start);
  if (close == std::string_view::npos) return {};
  return user_prompt.substr(start, close - start);
}

std::vector<QaPairText> qa_pairs_from_document(std::string_view document, std::string_view category,
                                               std::size_t max_pairs) {
  // The match is exact and case-sensitive. The position in kPairCategories decides which sections
  // are taken, so reordering that array moves text between categories.
  const auto slot = std::find(kPairCategories.begin(), kPairCategories.end(), category);
  if (slot == kPairCategories.end() || max_pairs == 0) return {};
  const auto category_index = static_cast<std::size_t>(slot - kPairCategories.begin());

  const core::FrontMatter front = core::split_front_matter(document);
  auto sections = sections_of(front.body);
  // The front matter's title wins; otherwise the first non-empty heading serves, whatever its
  // level.
  std::string title = core::front_matter_value(front.block, "title").value_or("");
  if (title.empty()) {
    for (const auto& s : sections) {
      if (!s.heading.empty()) {
        title = s.heading;
        break;
      }
    }
  }
  // The description of the front matter is the page's own summary: it opens
  // the lead section.
  if (auto description = core::front_matter_value(front.block, "description")) {
    auto& lead = sections.front().sentences;
    lead.insert(lead.begin(), plain_line(*description));
  }

  // Stretches of the sections this category holds, in page order.
  std::vector<Stretch> stretches;
  // Counts sections with sentences only, so a bare heading does not use up a turn. Ordinals 0, 4
  // and 8 go to "business", 1 and 5 to "technology".
  std::size_t ordinal = 0;
  // Bound by reference because its address is stored in the stretches.
  for (const Section& s : sections) {
    if (s.sentences.empty()) continue;
    if (ordinal++ % kPairCategories.size() != category_index) continue;
    for (auto& text : stretches_of(s.sentences)) stretches.push_back({&s, std::move(text)});
  }
  // A short page leaves some categories empty: with two filled sections, "commercial" and "people"
  // get no pairs.
  if (stretches.empty()) return {};

  // Neighbouring stretches share a pair when there are more than allowed.
  const std::size_t per_pair = (stretches.size() + max_pairs - 1) / max_pairs;
  std::vector<QaPairText> out;
  for (std::size_t first = 0; first < stretches.size(); first += per_pair) {
    // The last group may be smaller: 7 stretches at 3 a pair make groups of 3, 3 and 1.
    const std::size_t last = std::min(stretches.size(), first + per_pair);
    std::string answer;
    std::vector<std::string> headings;
    for (std::size_t i = first; i < last; ++i) {
      if (!answer.empty()) answer += ' ';
      answer += stretches[i].text;
      const std::string& h = stretches[i].section->heading;
      // Stretches of one long section share a heading, so it is listed once.
      if (!h.empty() && std::find(headings.begin(), headings.end(), h) == headings.end()) headings.push_back(h);
    }
    // Braced initialisers run left to right, so question_for has read `answer` before it is moved.
    out.push_back({question_for(title, headings, answer), std::move(answer)});
  }
  return out;
}

// Splits the text after the mark at whitespace and joins the kept words with single spaces, so
// line breaks in the transcript are not preserved.
std::optional<std::string> cleaned_transcript(std::string_view user_prompt) {
  constexpr std::string_view kLead = "Clean up this transcription.";
  constexpr std::string_view kMark = "Return ONLY the cleaned text:";
  if (!starts_with(user_prompt, kLead)) return std::nullopt;
  const auto mark = user_prompt.find(kMark);
  if (mark == std::string_view::npos) return std::nullopt;
  static const std::set<std::string> fillers = {"um", "uh", "erm", "er", "uhm", "hmm", "mm"};
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    // Holds the word's ASCII letters in lower case. A filler may carry one further byte, so "Um,"
    // (2 + 1 >= 3) goes, while "um..." (2 + 1 < 5) stays.
    std::string bare;
    for (char c : word) {
      if (c >= 'A' && c <= 'Z') bare += static_cast<char>(c - 'A' + 'a');
      else if (c >= 'a' && c <= 'z') bare += c;
    }
    // "um," is a filler too; "umbrella" is not.
    const bool filler = fillers.count(bare) > 0 && bare.size() + 1 >= word.size();
    if (!filler) {
      if (!out.empty()) out += ' ';
      out += word;
    }
    word.clear();
  };
  for (char c : user_prompt.substr(mark + kMark.size())) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') flush();
    else word += c;
  }
  flush();
  // May be empty when nothing but fillers was there. That is still a result; nullopt is kept for
  // prompts of another kind, which chat_completion then passes on.
  return out;
}

std::string extractive_answer(std::string_view question, std::string_view context) {
  const auto wanted = words_of(question);
  const std::string trimmed_question(trim(question));
  std::string best, first;
  std::size_t best_score = 0;
  for (const auto& s : sentences_of(context)) {
    // The context contains the question's own message, so the question must be skipped or it would
    // match itself best. back() is valid because sentences_of returns no empty strings.
    if (s.back() == '?' || s == trimmed_question) continue;
    if (first.empty()) first = s;
    std::size_t score = 0;
    // Each distinct shared word counts once, however often the sentence repeats it.
    for (const auto& w : words_of(s)) score += wanted.count(w);
    // Strictly greater, so the earliest of equally good sentences wins. With no shared word `best`
    // stays empty and `first` is returned.
    if (score > best_score) {
      best_score = score;
      best = s;
    }
  }
  if (!best.empty()) return best;
  if (!first.empty()) return first;
  return "There is no text to answer from.";
}

core::http::Response handle_llm_request(const core::http::Request& request, const LlmLiteOptions& options) {
  // Runs before the checks, so error replies are delayed too.
  if (options.delay.count() > 0) std::this_thread::sleep_for(options.delay);
  const std::string base = normalised_base(options.base_path);
  const std::string_view path = request.path();
  const bool chat = path == base + "/chat/completions";
  const bool audio = path == base + "/audio/transcriptions";
  // The order of the checks fixes the status: a wrong path gives 404 whatever the method, and a
  // wrong method gives 405 even without a token.
  if (!chat && !audio) return error_reply(404, "Unknown endpoint", "not_found_error");
  if (request.method != "POST") return error_reply(405, "Only POST is supported", "invalid_request_error");
  const auto auth = request.header("Authorization");
  // "Bearer " is seven characters long, and the prefix test comes first, so substr(7) is in range.
  if (!auth || !starts_with(*auth, "Bearer ") || trim(auth->substr(7)).empty())
    return error_reply(401, "Missing or malformed bearer token", "authentication_error");
  return chat ? chat_completion(request) : transcription(request);
}

}  // namespace orvo::peers
