#include "peers/llm/llm_lite.hpp"

#include <gtest/gtest.h>

#include "ai/chat.hpp"
#include "ai/transcription.hpp"
#include "core/json/json.hpp"
#include "peers/llm/llm_lite_process.hpp"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace orvo::peers {
namespace {

constexpr const char* kDocument =
    "# Orbit Pump\n"
    "\n"
    "## Overview\n"
    "The Orbit Pump moves 40 litres per minute. It runs on a 12 V supply.\n"
    "\n"
    "## Pricing\n"
    "- The base model costs 120 euros.\n"
    "- A **service plan** adds 15 euros per year! Plans renew yearly.\n"
    "\n"
    "```\n"
    "code is not prose.\n"
    "```\n"
    "## Empty heading\n"
    "\n"
    "## Support\n"
    "Support answers within [two days](https://example.com/sla). Call the hotline for urgent cases? Yes. "
    "Emails are answered too. A fourth sentence is cut.\n";

// The user prompt of the Q&A extraction, as the page processing builds it.
std::string qa_user_prompt(const std::string& text, int max_pairs, const std::string& category) {
  return "Extract up to " + std::to_string(max_pairs) + " question-answer pairs related to \"" + category +
         "\" from this document.\n\nIMPORTANT:\n"
         "- Each answer must be detailed and comprehensive (2-4 sentences minimum)\n"
         "- ONLY use facts and information explicitly stated in the document\n"
         "- Do NOT invent, assume, or add any information not present in the document\n"
         "- If something is not mentioned in the document, do not include it in your answers\n"
         "- Stick strictly to what the document says\n\nDocument:\n---\n" +
         text + "\n---\n\nReturn ONLY a JSON array of objects with \"question\" and \"answer\" fields.";
}

TEST(LlmLite, PairsComeFromHeadingsAndTheirSentences) {
  const std::string prompt = qa_user_prompt(kDocument, 10, "product");
  ASSERT_TRUE(is_qa_extraction_prompt(prompt));
  EXPECT_EQ(qa_prompt_document(prompt), kDocument);
  auto pairs = qa_pairs_from_document(qa_prompt_document(prompt), 10);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].question, "What does the document say about Overview?");
  EXPECT_EQ(pairs[0].answer, "The Orbit Pump moves 40 litres per minute. It runs on a 12 V supply.");
  EXPECT_EQ(pairs[1].answer, "The base model costs 120 euros. A service plan adds 15 euros per year! Plans renew yearly.");
  EXPECT_EQ(pairs[2].question, "What does the document say about Support?");
  EXPECT_EQ(pairs[2].answer, "Support answers within two days. Call the hotline for urgent cases? Yes.");
  EXPECT_EQ(qa_pairs_from_document(kDocument, 1).size(), 1u);

  auto plain = qa_pairs_from_document("Just prose here. Nothing else.", 5);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].answer, "Just prose here. Nothing else.");
  EXPECT_TRUE(qa_pairs_from_document("", 5).empty());
  EXPECT_FALSE(is_qa_extraction_prompt("Summarise this: Extract up to 3 question-answer pairs"));
}

TEST(LlmLite, OtherPromptsGetTheBestMatchingSentence) {
  const std::string context = "Use this context. The pump costs 120 euros. The pump weighs 3 kilograms.";
  EXPECT_EQ(extractive_answer("How many kilograms does the pump weigh?", context), "The pump weighs 3 kilograms.");
  EXPECT_EQ(extractive_answer("Unrelated words?", context), "Use this context.");
  EXPECT_EQ(extractive_answer("Anything?", ""), "There is no text to answer from.");
}

class LlmLiteBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = LlmLiteProcess::start(ORVO_BIN_DIR "/orvo_llm_lite", {"--base-path", "/openai/v1"});
    ASSERT_TRUE(p.ok()) << p.error();
    peer_ = std::move(p).value();
    ai::ProviderConfig groq;
    groq.api_key = "lite-key";
    groq.base_url = peer_->base_url("/openai/v1");
    groq.timeout_secs = 10;
    groq.provider = ai::Provider::Groq;
    client_.set_config(groq);
  }
  std::unique_ptr<LlmLiteProcess> peer_;
  ai::AiClient client_;
};

TEST_F(LlmLiteBinary, QaPromptGetsParseablePairsFromTheDocument) {
  std::vector<ai::ChatMessage> messages = {
      ai::ChatMessage::system("You are a Q&A extraction assistant. Your task is to extract meaningful questions and "
                              "detailed answers from documents."),
      ai::ChatMessage::user(qa_user_prompt(kDocument, 2, "product"))};
  auto r = ai::chat_with_model(client_, ai::Model::GptOss120b, messages, {0.3f, std::nullopt});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value().provider, ai::Provider::Groq);
  EXPECT_EQ(r.value().reply.model, "openai/gpt-oss-120b");
  ASSERT_TRUE(r.value().reply.usage.has_value());

  auto parsed = core::json::parse(*ai::reply_text(r.value().reply));
  ASSERT_TRUE(parsed.ok());
  const auto& pairs = parsed.value();
  ASSERT_TRUE(pairs.is_array());
  ASSERT_EQ(pairs.size(), 2u);
  for (const auto& p : pairs) {
    ASSERT_TRUE(p.at("question").is_string());
    const std::string answer = p.at("answer").get<std::string>();
    EXPECT_NE(std::string(kDocument).find(answer.substr(0, 20)), std::string::npos) << answer;
  }
  EXPECT_EQ(pairs[0].at("question").get<std::string>(), "What does the document say about Overview?");
}

TEST_F(LlmLiteBinary, ChatAnswersFromThePromptAndTranscribes) {
  auto r = ai::chat_default_model(client_, {ai::ChatMessage::system("Context: Berlin is the capital of Germany."),
                                            ai::ChatMessage::user("What is the capital of Germany?")});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*ai::reply_text(r.value()), "Context: Berlin is the capital of Germany.");

  const auto audio = std::filesystem::temp_directory_path() / ("orvo_lite_" + std::to_string(::getpid()) + ".mp3");
  std::ofstream(audio, std::ios::binary) << "ID3 fake audio";
  auto t = ai::transcribe_audio(client_, audio.string(), {});
  std::filesystem::remove(audio);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  EXPECT_EQ(t.value().text, kLiteTranscriptionText);
}

TEST_F(LlmLiteBinary, RefusesMissingKeyAndUnknownPaths) {
  ai::AiClient wrong_path;
  ai::ProviderConfig c = *client_.config_for(ai::Provider::Groq);
  c.base_url = peer_->base_url("/v1");
  wrong_path.set_config(c);
  auto r = ai::chat_default_model(wrong_path, {ai::ChatMessage::user("hi")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "All providers failed: [(Groq, \"API error from Groq: Unknown endpoint\")]");

  core::http::Request no_key;
  no_key.method = "POST";
  no_key.target = "/v1/chat/completions";
  no_key.body = R"({"model":"m","messages":[{"role":"user","content":"x"}]})";
  EXPECT_EQ(handle_llm_request(no_key, {}).status, 401u);
  no_key.headers.push_back({"Authorization", "Bearer k"});
  EXPECT_EQ(handle_llm_request(no_key, {}).status, 200u);
  no_key.body = R"({"model":"m","messages":[],"model":"n"})";
  EXPECT_EQ(handle_llm_request(no_key, {}).status, 400u);
  // Members of the wrong type get a 400, never an exception out of the handler.
  for (const char* body : {R"({"model":"m","messages":[{"role":5,"content":"x"}]})",
                           R"({"model":"m","messages":[{"content":"x"}]})"}) {
    no_key.body = body;
    EXPECT_EQ(handle_llm_request(no_key, {}).status, 400u) << body;
  }
  no_key.body = R"({"model":"m","messages":[{"role":"user","content":[{"type":7},{"type":"text","text":"hi"}]}]})";
  EXPECT_EQ(handle_llm_request(no_key, {}).status, 200u);
}

}  // namespace
}  // namespace orvo::peers
