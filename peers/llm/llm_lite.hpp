// orvo_llm_lite: our own small OpenAI-compatible provider, for end-to-end
// tests and for running the whole system offline. It answers
// deterministically from the prompt's own text: the Q&A extraction prompt
// gets a JSON array of question/answer pairs drawn from the document's
// headings and sentences, any other prompt a short extractive answer, and a
// transcription a fixed text. It knows nothing of real models.
//
// The handler is a pure function of the request and the options (apart from
// the reply stamp and the optional fixed delay), so any number of pool
// threads may run it at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
// One pair per heading that has sentences under it (at most `max_pairs`).
std::vector<QaPairText> qa_pairs_from_document(std::string_view document, std::size_t max_pairs);
// The sentence of `context` that shares most words with `question`.
std::string extractive_answer(std::string_view question, std::string_view context);

}  // namespace orvo::peers
