// Q&A extraction: asks a chat model for the question-answer pairs of one
// page text in one category, with a size guard, rate-limit back-off and a
// tolerant reading of the reply.
//
// Keeps no state; any number of threads may extract at once, each with its
// own or a shared client. The back-off pauses only the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_client.hpp"
#include "core/base/result.hpp"
#include "library/ai/page_metadata.hpp"
#include "library/ai/processor_error.hpp"
#include "library/ai/processor_options.hpp"

namespace orvo::library {

// Largest page text sent, in bytes of UTF-8.
inline constexpr std::size_t kMaxQaTextBytes = 40000;

// Pairs in the order the model gave them. A text over the limit is sent in
// pieces (see qa_text_pieces), one exchange each, and the pairs of all
// pieces are returned in page order. Errors: InvalidResponse for a text
// that cannot be cut under the limit or a reply that holds no
// readable JSON array; AiClient with the AI error's text when an exchange
// failed (after up to five back-offs when rate-limited), or with
// kStoppedText when `options.stop` was raised before an attempt or during a
// back-off (ProcessorError::stopped).
core::Result<std::vector<QAPair>, ProcessorError> extract_qa_pairs(const ai::AiClient& client,
                                                                   std::string_view text,
                                                                   Category category,
                                                                   const ProcessorOptions& options);

// Waits `pause` through `options.sleep_for` (a real sleep when empty), in
// short steps so that a raised `options.stop` ends it early; false when
// stopped.
bool pause_unless_stopped(std::chrono::milliseconds pause, const ProcessorOptions& options);

// --- the pieces, exposed for tests -------------------------------------------

// A paragraph (or code block) that alone was over the limit of a cut.
struct LongParagraph {
  std::size_t line = 0;    // its first line, counted from 1
  std::size_t bytes = 0;
  std::size_t pieces = 0;  // it was cut into
  std::string start;       // its first words, for a log line
};

// `text` cut into pieces of at most `limit` bytes: before headings (outside
// code blocks), and where one section alone is larger, before its blank
// lines. A paragraph (or code block) alone over the limit, such as a
// generated table or minified text, is cut after sentence ends, failing
// that after spaces, failing that between characters; each one so cut is
// added to `long_paragraphs` when given. Every piece after the first starts
// with the page's title line (unless that line is itself long), so that the
// model knows which page it reads. Nothing only when `limit` leaves no room.
std::vector<std::string> qa_text_pieces(std::string_view text, std::size_t limit,
                                        std::vector<LongParagraph>* long_paragraphs = nullptr);

// A warning line for each paragraph of `text` that the size guard cuts,
// naming `page`, its line and size; nothing for a text within the guard.
// Callers log it once per page, not once per category.
void log_long_paragraphs(std::string_view text, std::string_view page);

std::string qa_system_prompt(Category category);
std::string qa_user_prompt(std::string_view text, Category category, std::size_t max_pairs);
// Whether an AI error text speaks of rate limiting.
bool is_rate_limit_text(std::string_view error_text);
// The stretch of a reply that should hold the JSON array: a ```json block,
// else the first balanced [...] (brackets inside JSON strings not counted),
// else the whole trimmed reply.
std::string_view cut_reply_json(std::string_view reply);
// The pairs of a reply: elements with string "question" and "answer" kept,
// others dropped; InvalidResponse when no JSON array can be read.
core::Result<std::vector<QAPair>, ProcessorError> parse_qa_reply(std::string_view reply);

}  // namespace orvo::library
