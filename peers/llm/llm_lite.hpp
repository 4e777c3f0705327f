// orvo_llm_lite: our own small OpenAI-compatible provider, for end-to-end
// tests and for running the whole system offline. It is a small extractive
// model that answers deterministically from the prompt's own text:
//
// - the Q&A extraction prompt gets question/answer pairs that cover every
//   section of the document (split at headings, long sections in stretches
//   of a few sentences). Each section belongs to exactly one of the four
//   categories that every caller asks for (business, technology,
//   commercial, people; by the section's position), so no pair is stored
//   under two categories; any other category answers an empty list. A
//   question is the section's heading turned into a question, with the
//   page's title and the stretch's key terms; the answer is the stretch's
//   own sentences. When a category holds more stretches than the prompt
//   allows pairs, neighbouring stretches share a pair, so no text is lost;
// - the transcription clean-up prompt gets the transcript back, filler words
//   removed; any other prompt the sentence that best matches the question;
// - a transcription, a fixed text.
//
// It knows nothing of real models.
//
// The handler is a pure function of the request and the options (apart from
// the reply stamp and the optional fixed delay), so any number of pool
// threads may run it at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/server.hpp"

namespace orvo::peers {

struct LlmLiteOptions {
  std::string base_path = "/v1";       // e.g. "/v1" or "/openai/v1"; "" for the root
  std::chrono::milliseconds delay{0};  // fixed wait before every answer
};

inline constexpr std::string_view kLiteTranscriptionText =
    "This is a transcription produced by orvo_llm_lite, the offline stand-in provider.";

// Answers POST <base>/chat/completions and POST <base>/audio/transcriptions.
core::http::Response handle_llm_request(const core::http::Request& request, const LlmLiteOptions& options);

struct QaPairText {
  std::string question;
  std::string answer;
};

// The document between the "---" lines of a Q&A extraction prompt, or
// nothing when the user prompt is not one.
bool is_qa_extraction_prompt(std::string_view user_prompt);
std::string_view qa_prompt_document(std::string_view user_prompt);
// The category named in a Q&A extraction prompt ("technology", ...).
std::string_view qa_prompt_category(std::string_view user_prompt);
// The pairs of `category` (at most `max_pairs`, 0 meaning none).
std::vector<QaPairText> qa_pairs_from_document(std::string_view document, std::string_view category,
                                               std::size_t max_pairs);
// The transcript of a clean-up prompt, or nothing when the prompt is not one.
std::optional<std::string> cleaned_transcript(std::string_view user_prompt);
// The sentence of `context` that shares most words with `question`.
std::string extractive_answer(std::string_view question, std::string_view context);

}  // namespace orvo::peers
