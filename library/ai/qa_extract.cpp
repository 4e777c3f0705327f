/*
 * Asks a chat model for the question-answer pairs of one page in one category. A text within the
 * size guard goes to the model whole; a longer one is cut at headings, then paragraphs, then
 * sentences or smaller breaks, and each piece is asked for on its own. Each request builds a
 * system and a user prompt, waits and tries again on rate limits, and hands the reply to the
 * parser, which accepts only a JSON array. One failed piece fails the category, so that no page
 * passes for complete with a part unread. Nothing is kept between calls, and the stop flag in the
 * options is tested before each request and during pauses.
 */
#include "library/ai/qa_extract.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "ai/chat.hpp"
#include "core/json/json.hpp"
#include "core/text/front_matter.hpp"
#include "core/text/utf8.hpp"
#include "core/logger/console.hpp"
#include "library/doctree/text.hpp"

namespace orvo::library {
namespace {

// Counts calls, not retries: six calls have five pauses between them, of 2, 4, 8, 16 and 32
// seconds, so a request that stays rate-limited gives up after about 62 seconds of waiting.
constexpr int kMaxAttempts = 6;
constexpr std::chrono::milliseconds kFirstBackoff{2000};
constexpr float kTemperature = 0.3f;
constexpr std::size_t kPreviewChars = 200;

// Indexed by the numeric value of Category, so the order here must follow the enum, and a new
// category needs its own entry or the lookup in qa_system_prompt reads past the end.
constexpr std::array<std::string_view, 8> kCategoryDescriptions = {
    "Business strategy, operations, partnerships, market positioning, business model",
    "Technical architecture, implementation details, APIs, infrastructure, engineering",
    "Sales, marketing, pricing, competitive analysis, go-to-market, customer acquisition",
    "HR, team structure, culture, hiring, organizational design, leadership",
    "Updates, announcements, releases, events, timeline, milestones",
    "Legal matters, compliance, regulations, policies, terms, agreements",
    "Financial data, metrics, investments, revenue, costs, projections, funding",
    "Product features, specifications, roadmap, capabilities, use cases, benefits",
};

constexpr std::string_view kOpenMark = "```json";
constexpr std::string_view kCloseMark = "```";

// The end of the first balanced bracket run starting at `open`, skipping
// JSON strings so that a "]" inside an answer does not end the array early.
std::size_t balanced_end(std::string_view text, std::size_t open) {
  // Only square brackets are counted, since an array closes only with its own bracket. In
  // [{"a":"x]"}] the bracket at index 8 lies in a string and is passed over, and the result is 11.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (--depth == 0) return i;
    }
  }
  // Reached when the text ends with an array or a string still open, as in a reply that was cut
  // short.
  return std::string_view::npos;
}

std::string preview(std::string_view text) {
  std::size_t pos = 0;
  std::size_t chars = 0;
  // Invalid bytes are replaced before counting, so the cut below falls between whole characters.
  // The limit counts characters, so the result may be longer than 200 bytes.
  const std::string clean = core::is_valid_utf8(text) ? std::string(text) : core::utf8_lossy(text);
  while (pos < clean.size() && chars < kPreviewChars) {
    core::decode_utf8_at(clean, pos);
    ++chars;
  }
  return clean.substr(0, pos);
}

void real_sleep(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

bool is_fence(std::string_view line) {
  line = trim_unicode(line);
  return line.starts_with("```") || line.starts_with("~~~");
}

// One to six marks and then a space: "## Setup" counts, "#tag" and seven marks do not. The line is
// not trimmed, so an indented mark is no heading.
bool is_heading(std::string_view line) {
  std::size_t level = 0;
  while (level < line.size() && line[level] == '#') ++level;
  return level >= 1 && level <= 6 && level < line.size() && line[level] == ' ';
}

// Offsets where `text` may be cut: the starts of the lines for which
// `cut_before` holds, outside code blocks.
template <class F>
std::vector<std::size_t> cut_points(std::string_view text, F&& cut_before) {
  // The offsets rise and never include 0, so cut_at makes no empty part from them. Fence lines are
  // not offered to `cut_before` and are never cut points, which keeps a code block whole and
  // joined to the text before it.
  std::vector<std::size_t> cuts;
  bool in_fence = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    if (is_fence(line)) in_fence = !in_fence;
    else if (!in_fence && pos > 0 && cut_before(line)) cuts.push_back(pos);
    pos = end + 1;
  }
  return cuts;
}

// The parts are views into `text` and, joined in order, give it back unchanged. Without cuts the
// whole text is the single part. The caller must keep the text alive while it uses them.
std::vector<std::string_view> cut_at(std::string_view text, const std::vector<std::size_t>& cuts) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (const std::size_t at : cuts) {
    parts.push_back(text.substr(from, at - from));
    from = at;
  }
  parts.push_back(text.substr(from));
  return parts;
}

// "# <title>\n\n" of the page: its front matter's title, else its first
// top-level heading; empty when it has neither.
std::string title_line(std::string_view text) {
  const core::FrontMatter front = core::split_front_matter(text);
  if (auto title = core::front_matter_value(front.block, "title")) return "# " + *title + "\n\n";
  std::string found;
  for_each_line(front.body, [&](std::string_view line) {
    if (line.starts_with("# ")) {
      found = std::string(line) + "\n\n";
      return false;
    }
    return true;
  });
  return found;
}

bool stopped(const ProcessorOptions& options) { return stop_requested(options.stop); }

// The longest single sleep while a stop flag is set, and so about the longest time a raised flag
// goes unnoticed in a back-off.
constexpr std::chrono::milliseconds kStopCheckStep{100};

}  // namespace

// Returns false when the run is stopping, and the caller must then give up instead of sending
// another request. Without a stop flag the pause is one sleep call; with one, a pause of 2000 ms
// becomes twenty calls of 100 ms, which a recorder passed as `sleep_for` will see.
bool pause_unless_stopped(std::chrono::milliseconds pause, const ProcessorOptions& options) {
  // The two branches differ in type, so the result is a temporary std::function, which the const
  // reference keeps alive until the function returns.
  const auto& sleep = options.sleep_for ? options.sleep_for : real_sleep;
  if (options.stop == nullptr) {
    sleep(pause);
    return true;
  }
  while (pause.count() > 0) {
    if (stopped(options)) return false;
    // The last step is shortened to what is left: 250 ms is slept as 100, 100 and 50.
    const auto step = std::min(pause, kStopCheckStep);
    sleep(step);
    pause -= step;
  }
  // Tested once more because the flag may have been raised during the last step.
  return !stopped(options);
}

std::string qa_system_prompt(Category category) {
  const auto idx = static_cast<std::size_t>(category);
  std::string p;
  p.reserve(2400);
  p += "You are a Q&A extraction assistant. Your task is to extract meaningful questions and "
       "detailed answers from documents.\n\n";
  p += fmt::format("Focus ONLY on the topic: {} - {}\n\n", category_name(category),
                   kCategoryDescriptions[idx]);
  p += "CRITICAL: Be STRICT about topic relevance:\n"
       "- For \"Technology\": ONLY extract Q&A about technical implementations, code, APIs, "
       "architectures, protocols, algorithms\n"
       "  - Do NOT extract Q&A about products/features, pricing, business benefits, or investment "
       "terms even if they mention tech words\n"
       "  - Investment memos and business plans are NOT technology documents\n"
       "- For \"Financial\": Extract Q&A about financial figures, investment terms, funding, "
       "valuations\n"
       "- For \"Business\": Extract Q&A about strategy, partnerships, market positioning\n"
       "- For \"Product\": Extract Q&A about product features, specifications, user benefits\n\n";
  p += "If the document content does not genuinely match the topic, return an empty array [].\n\n";
  p += "Rules:\n"
       "1. Extract questions that someone might ask about this document related to the topic\n"
       "2. Answers MUST be detailed and comprehensive (2-4 sentences minimum)\n"
       "3. Answers should include context, explanations, and specific details from the document\n"
       "4. Do not give one-word or single-phrase answers - elaborate with full explanations\n"
       "5. ONLY use facts explicitly stated in the document - do not invent or assume "
       "information\n"
       "6. Do not add any information that is not present in the document\n"
       "7. If the document doesn't contain enough information to answer fully, only include what "
       "is stated\n"
       "8. Return ONLY valid JSON, no markdown formatting\n"
       "9. If the document has no relevant content for this topic, return an empty array []\n\n";
  // parse_qa_reply looks for exactly these two keys with string values, so a change of the form
  // must be made in both places and in the user prompt.
  p += "Output format (JSON array):\n"
       "[\n"
       "  {\"question\": \"...\", \"answer\": \"A detailed answer using only facts from the "
       "document...\"},\n"
       "  {\"question\": \"...\", \"answer\": \"Another answer strictly based on document "
       "content...\"}\n"
       "]";
  return p;
}

// `max_pairs` is a request to the model, and the parser does not enforce it. It applies to each
// piece of a long page: three pieces with a maximum of 10 ask for up to 30 pairs.
std::string qa_user_prompt(std::string_view text, Category category, std::size_t max_pairs) {
  std::string p;
  p.reserve(text.size() + 700);
  p += fmt::format("Extract up to {} question-answer pairs related to \"{}\" from this document.\n\n",
                   max_pairs, category_name(category));
  p += "IMPORTANT:\n"
       "- Each answer must be detailed and comprehensive (2-4 sentences minimum)\n"
       "- ONLY use facts and information explicitly stated in the document\n"
       "- Do NOT invent, assume, or add any information not present in the document\n"
       "- If something is not mentioned in the document, do not include it in your answers\n"
       "- Stick strictly to what the document says\n\n"
       "Document:\n---\n";
  p += text;
  p += "\n---\n\n"
       "Return ONLY a JSON array of objects with \"question\" and \"answer\" fields.";
  return p;
}

// The search is case-sensitive, hence the two spellings of "rate limit". A match makes extract_one
// wait and try again, where another error ends the extraction at once.
bool is_rate_limit_text(std::string_view error_text) {
  static constexpr std::array<std::string_view, 5> kMarks = {
      "rate limit", "Rate limit", "RateLimitExceeded", "429", "too many requests"};
  for (const auto mark : kMarks) {
    if (error_text.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

// Tries the fenced json block first, then the first balanced array, then the whole trimmed text.
// "Here: [1,2] done" gives "[1,2]". The result is a view into `reply` and need not be valid JSON;
// the parser decides that.
std::string_view cut_reply_json(std::string_view reply) {
  const std::string_view text = trim_unicode(reply);
  const auto open = text.find(kOpenMark);
  if (open != std::string_view::npos) {
    const auto start = open + kOpenMark.size();
    // The closing mark is also the beginning of the opening one, so the search must start behind
    // the opening mark or it would find that again.
    const auto close = text.find(kCloseMark, start);
    if (close != std::string_view::npos && close > start) {
      return trim_unicode(text.substr(start, close - start));
    }
  }
  const auto bracket = text.find('[');
  if (bracket != std::string_view::npos) {
    const auto end = balanced_end(text, bracket);
    if (end != std::string_view::npos) return text.substr(bracket, end - bracket + 1);
  }
  return text;
}

core::Result<std::vector<QAPair>, ProcessorError> parse_qa_reply(std::string_view reply) {
  const std::string_view candidate = cut_reply_json(reply);
  auto parsed = core::json::parse(candidate);
  std::string fault;
  if (!parsed.ok()) {
    fault = parsed.error().to_string();
  } else if (!parsed->is_array()) {
    fault = core::json::invalid_type(*parsed, "a sequence");
  }
  if (!fault.empty()) {
    // A reply without a readable array is a failed extraction, not an empty
    // one: the page must be tried again on the next run. The warning still
    // goes to standard error, where the run's watchers look for it.
    std::string text = fmt::format("JSON parse failed: {}. Response preview: {}", fault, preview(candidate));
    core::console_err_line("    Warning: " + text);
    return core::Err{ProcessorError::invalid_response(std::move(text))};
  }
  std::vector<QAPair> pairs;
  pairs.reserve(parsed->size());
  // Elements that are not objects, or lack either string, are dropped without an error. An array
  // of one full pair, one object with only a question and the number 5 gives one pair. An array
  // with no usable element gives an empty list, which counts as success.
  for (const auto& element : *parsed) {
    if (!element.is_object()) continue;
    const auto q = element.find("question");
    const auto a = element.find("answer");
    if (q == element.end() || a == element.end() || !q->is_string() || !a->is_string()) continue;
    pairs.push_back(QAPair{q->get<std::string>(), a->get<std::string>(), {}, {}});
  }
  return pairs;
}

namespace {

// In UTF-8 these bytes never occur inside a multi-byte character, so a cut after one of them
// always falls between characters.
bool is_space_byte(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Where a piece of `p` starting at `from` may end, at most `cap` bytes on:
// the last cut of the first kind that has one (after a sentence's end,
// after a line's end, after a space, between characters); `from` when none.
std::size_t piece_end(std::string_view p, std::size_t from, std::size_t cap) {
  // More than `cap` bytes must remain after `from`, since the last search below reads p[last]. The
  // loop in cut_long_paragraph ensures this.
  const std::size_t last = from + cap;
  const auto last_cut = [&](auto&& cut_here) {
    for (std::size_t c = last; c > from; --c) {
      if (cut_here(c)) return c;
    }
    return from;
  };
  // The kind of cut matters more than the length. For "One. Two three four" with a cap of 12, the
  // last space would allow 9 bytes, but the sentence end wins and the piece is the 5 bytes "One.
  // ".
  const std::size_t kinds[] = {
      last_cut([&](std::size_t c) {
        // The lower bound keeps both bytes looked at inside the current piece.
        return c >= from + 2 && is_space_byte(p[c - 1]) && (p[c - 2] == '.' || p[c - 2] == '!' || p[c - 2] == '?');
      }),
      last_cut([&](std::size_t c) { return p[c - 1] == '\n'; }),
      last_cut([&](std::size_t c) { return is_space_byte(p[c - 1]); }),
      last_cut([&](std::size_t c) { return (static_cast<unsigned char>(p[c]) & 0xC0) != 0x80; }),
  };
  for (const std::size_t c : kinds) {
    if (c > from) return c;
  }
  return from;
}

// `p` in pieces of at most `cap` bytes; nothing when it cannot be cut so.
std::vector<std::string_view> cut_long_paragraph(std::string_view p, std::size_t cap) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  while (p.size() - from > cap) {
    const std::size_t end = piece_end(p, from, cap);
    // No cut fits, as when the cap is smaller than the next character; going on would loop
    // forever. A successful cut has at least one piece, so an empty list can stand for failure.
    if (end == from) return {};
    pieces.push_back(p.substr(from, end - from));
    from = end;
  }
  pieces.push_back(p.substr(from));
  return pieces;
}

constexpr std::size_t kParagraphStartChars = 40;

// `p` must be a view into `text`, because its position comes from subtracting the two data
// pointers. The line number is the count of newlines before it plus one.
LongParagraph long_paragraph_of(std::string_view text, std::string_view p, std::size_t pieces) {
  LongParagraph found;
  const auto at = static_cast<std::size_t>(p.data() - text.data());
  found.line = static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n')) + 1;
  found.bytes = p.size();
  found.pieces = pieces;
  std::size_t pos = 0;
  for (std::size_t chars = 0; pos < p.size() && chars < kParagraphStartChars && p[pos] != '\n'; ++chars) {
    core::decode_utf8_at(p, pos);
  }
  found.start = core::utf8_lossy(p.substr(0, pos));
  return found;
}

}  // namespace

// Cuts `text` into pieces of at most `limit` bytes, in order and without loss. Each piece after
// the first gets the title line in front, so that the model knows which page it belongs to. An
// empty result for a non-empty text means that some paragraph could not be cut.
std::vector<std::string> qa_text_pieces(std::string_view text, std::size_t limit,
                                        std::vector<LongParagraph>* long_paragraphs) {
  std::string title = title_line(text);
  // A title line that would take much of every piece is left out of them.
  if (title.size() > limit / 4) title.clear();
  // Sections, and the paragraphs of a section too large alone. A "# "
  // line of the front matter is a comment there, not a heading.
  const std::size_t body_at = text.size() - core::split_front_matter(text).body.size();
  auto headings = cut_points(text, is_heading);
  // The body is the tail of the text, so the difference in size is the offset where it begins.
  std::erase_if(headings, [&](std::size_t at) { return at < body_at; });
  std::vector<std::string_view> parts;
  for (const std::string_view section : cut_at(text, headings)) {
    // The title is counted for every part, because it is not yet known which parts will open a new
    // piece and need it.
    if (section.size() + title.size() <= limit) {
      parts.push_back(section);
      continue;
    }
    bool blank_before = false;
    // The cut falls before the first filled line after blank ones, so blank lines stay with the
    // paragraph above them. The lambda remembers the previous line it was given and relies on
    // being called in text order.
    const auto paragraphs = cut_points(section, [&](std::string_view line) {
      const bool blank = trim_unicode(line).empty();
      const bool cut = blank_before && !blank;
      blank_before = blank;
      return cut;
    });
    for (const std::string_view p : cut_at(section, paragraphs)) {
      if (p.size() + title.size() <= limit) {
        parts.push_back(p);
        continue;
      }
      // The title is at most a quarter of the limit here, so the subtraction cannot wrap. A limit
      // of 1000 and a title of 30 leave 970 bytes for each piece.
      const auto pieces = cut_long_paragraph(p, limit - title.size());
      if (pieces.empty()) return {};
      if (long_paragraphs != nullptr) long_paragraphs->push_back(long_paragraph_of(text, p, pieces.size()));
      parts.insert(parts.end(), pieces.begin(), pieces.end());
    }
  }
  std::vector<std::string> pieces;
  std::string current;
  for (const std::string_view part : parts) {
    // Parts are packed greedily. With a limit of 100, a title of 10 and parts of 50, 40 and 30,
    // the first piece has 90 bytes; the third part would make 120, so it opens a second piece of
    // 10 + 30.
    if (!current.empty() && current.size() + part.size() > limit) {
      pieces.push_back(std::move(current));
      current = title;
    }
    current += part;
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

void log_long_paragraphs(std::string_view text, std::string_view page) {
  // The cutting is done here only for its list of long paragraphs. Extraction passes no list, so
  // process_page_ai, which calls this once per page, gets each warning once and not again for
  // every category.
  if (text.size() <= kMaxQaTextBytes) return;
  std::vector<LongParagraph> found;
  (void)qa_text_pieces(text, kMaxQaTextBytes, &found);
  for (const auto& p : found) {
    core::console_out_line(fmt::format(
        "    Warning: {} line {}: a paragraph of {} bytes (\"{}...\") is over the {}-byte guard; cut into {} pieces",
        core::utf8_lossy(page), p.line, p.bytes, p.start, kMaxQaTextBytes, p.pieces));
  }
}

namespace {

core::Result<std::vector<QAPair>, ProcessorError> extract_one(const ai::AiClient& client, std::string_view text,
                                                              Category category, const ProcessorOptions& options) {
  const std::vector<ai::ChatMessage> messages = {
      ai::ChatMessage::system(qa_system_prompt(category)),
      ai::ChatMessage::user(qa_user_prompt(text, category, options.max_pairs))};
  const ai::ChatSettings settings{kTemperature, client.chat_options.max_tokens};

  std::chrono::milliseconds backoff = kFirstBackoff;
  for (int attempt = 0;; ++attempt) {
    // Tested before every call, so a stop is also noticed between the pieces of a long page, where
    // no pause takes place.
    if (stopped(options)) return core::Err{ProcessorError::stopped()};
    auto answered = ai::chat_with_model(client, options.model, messages, settings);
    if (answered.ok()) {
      // Only failed calls are repeated. An answer that cannot be parsed ends the extraction with
      // the parser's error.
      return parse_qa_reply(ai::reply_text(answered->reply).value_or(std::string()));
    }
    const std::string error_text = answered.error().to_string();
    // On the sixth call `attempt` is 5, so its error is returned without a further pause.
    if (!is_rate_limit_text(error_text) || attempt == kMaxAttempts - 1) {
      return core::Err{ProcessorError::ai_client(error_text)};
    }
    core::console_out_line(fmt::format("    Rate limited (attempt {}/{}), backing off {}ms...", attempt + 1,
                               kMaxAttempts - 1, backoff.count()));
    if (!pause_unless_stopped(backoff, options)) return core::Err{ProcessorError::stopped()};
    backoff *= 2;
  }
}

}  // namespace

core::Result<std::vector<QAPair>, ProcessorError> extract_qa_pairs(const ai::AiClient& client,
                                                                   std::string_view text,
                                                                   Category category,
                                                                   const ProcessorOptions& options) {
  if (text.size() <= kMaxQaTextBytes) return extract_one(client, text, category, options);
  const auto pieces = qa_text_pieces(text, kMaxQaTextBytes);
  if (pieces.empty()) {
    return core::Err{ProcessorError::invalid_response(fmt::format(
        "Document too large ({} chars, max {}). Consider splitting the document.", text.size(),
        kMaxQaTextBytes))};
  }
  std::vector<QAPair> pairs;
  // The first error returns at once and drops the pairs of earlier pieces; a stop leaves by the
  // same way.
  for (const auto& piece : pieces) {
    ORVO_ASSIGN_OR_RETURN(auto some, extract_one(client, piece, category, options));
    // Pairs keep the order of the pieces and are not compared, so a question found in two pieces
    // appears twice.
    for (auto& p : some) pairs.push_back(std::move(p));
  }
  return pairs;
}

}  // namespace orvo::library
