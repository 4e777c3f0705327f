#include "library/ai/qa_extract.hpp"

#include <array>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "ai/chat.hpp"
#include "core/json/json.hpp"
#include "core/text/utf8.hpp"
#include "core/logger/console.hpp"
#include "library/doctree/text.hpp"

namespace orvo::library {
namespace {

constexpr int kMaxAttempts = 6;
constexpr std::chrono::milliseconds kFirstBackoff{2000};
constexpr float kTemperature = 0.3f;
constexpr std::size_t kPreviewChars = 200;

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
  return std::string_view::npos;
}

std::string preview(std::string_view text) {
  std::size_t pos = 0;
  std::size_t chars = 0;
  const std::string clean = core::is_valid_utf8(text) ? std::string(text) : core::utf8_lossy(text);
  while (pos < clean.size() && chars < kPreviewChars) {
    core::decode_utf8_at(clean, pos);
    ++chars;
  }
  return clean.substr(0, pos);
}

void real_sleep(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

}  // namespace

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
  p += "Output format (JSON array):\n"
       "[\n"
       "  {\"question\": \"...\", \"answer\": \"A detailed answer using only facts from the "
       "document...\"},\n"
       "  {\"question\": \"...\", \"answer\": \"Another answer strictly based on document "
       "content...\"}\n"
       "]";
  return p;
}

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

bool is_rate_limit_text(std::string_view error_text) {
  static constexpr std::array<std::string_view, 5> kMarks = {
      "rate limit", "Rate limit", "RateLimitExceeded", "429", "too many requests"};
  for (const auto mark : kMarks) {
    if (error_text.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

std::string_view cut_reply_json(std::string_view reply) {
  const std::string_view text = trim_unicode(reply);
  const auto open = text.find(kOpenMark);
  if (open != std::string_view::npos) {
    const auto start = open + kOpenMark.size();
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
  for (const auto& element : *parsed) {
    if (!element.is_object()) continue;
    const auto q = element.find("question");
    const auto a = element.find("answer");
    if (q == element.end() || a == element.end() || !q->is_string() || !a->is_string()) continue;
    pairs.push_back(QAPair{q->get<std::string>(), a->get<std::string>(), {}, {}});
  }
  return pairs;
}

core::Result<std::vector<QAPair>, ProcessorError> extract_qa_pairs(const ai::AiClient& client,
                                                                   std::string_view text,
                                                                   Category category,
                                                                   const ProcessorOptions& options) {
  if (text.size() > kMaxQaTextBytes) {
    return core::Err{ProcessorError::invalid_response(fmt::format(
        "Document too large ({} chars, max {}). Consider splitting the document.", text.size(),
        kMaxQaTextBytes))};
  }
  const std::vector<ai::ChatMessage> messages = {
      ai::ChatMessage::system(qa_system_prompt(category)),
      ai::ChatMessage::user(qa_user_prompt(text, category, options.max_pairs))};
  const ai::ChatSettings settings{kTemperature, client.chat_options.max_tokens};
  const auto& sleep = options.sleep_for ? options.sleep_for : real_sleep;

  std::chrono::milliseconds backoff = kFirstBackoff;
  for (int attempt = 0;; ++attempt) {
    auto answered = ai::chat_with_model(client, options.model, messages, settings);
    if (answered.ok()) {
      return parse_qa_reply(ai::reply_text(answered->reply).value_or(std::string()));
    }
    const std::string error_text = answered.error().to_string();
    if (!is_rate_limit_text(error_text) || attempt == kMaxAttempts - 1) {
      return core::Err{ProcessorError::ai_client(error_text)};
    }
    core::console_out_line(fmt::format("    Rate limited (attempt {}/{}), backing off {}ms...", attempt + 1,
                               kMaxAttempts - 1, backoff.count()));
    sleep(backoff);
    backoff *= 2;
  }
}

}  // namespace orvo::library
