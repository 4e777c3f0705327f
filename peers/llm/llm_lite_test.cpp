/*
 * Checks the offline provider at two levels. The plain tests call its functions directly: reading
 * extraction prompts, cutting a document into question-answer pairs, cleaning transcripts and
 * picking a sentence as an answer. The LlmLiteBinary tests start the real program as a child and
 * talk to it through the AI client, so that the command line, HTTP and JSON are covered too. Both
 * levels share kDocument and qa_user_prompt, and what they expect is exact text, which works only
 * because the answers are deterministic.
 */
#include "peers/llm/llm_lite.hpp"

#include <gtest/gtest.h>

#include "ai/chat.hpp"
#include "ai/transcription.hpp"
#include "core/json/json.hpp"
#include "peers/llm/llm_lite_process.hpp"

#include <array>
#include <filesystem>
#include <set>
#include <fstream>
#include <unistd.h>

namespace orvo::peers {
namespace {

// Each part tries another shape of text: plain sentences, list items with bold text, a code block,
// a heading with nothing under it, and a link. The words of the last sentence are only sample
// text: the tests require that sentence to turn up in an answer.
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
  // The document stands between two lines of three dashes, and the category between quotes in the
  // first sentence. The reading test below takes both back out of this layout.
  return "Extract up to " + std::to_string(max_pairs) + " question-answer pairs related to \"" + category +
         "\" from this document.\n\nIMPORTANT:\n"
         "- Each answer must be detailed and comprehensive (2-4 sentences minimum)\n"
         "- ONLY use facts and information explicitly stated in the document\n"
         "- Do NOT invent, assume, or add any information not present in the document\n"
         "- If something is not mentioned in the document, do not include it in your answers\n"
         "- Stick strictly to what the document says\n\nDocument:\n---\n" +
         text + "\n---\n\nReturn ONLY a JSON array of objects with \"question\" and \"answer\" fields.";
}

constexpr std::array<const char*, 8> kCategories = {"business", "technology", "commercial", "people",
                                                    "news",     "legal",      "financial",  "product"};

// Every pair the document gives over all eight categories, with its category.
std::vector<std::pair<std::string, QaPairText>> all_pairs(std::string_view document, std::size_t max_pairs) {
  // Pairs stay in the order of kCategories, and each carries the category it was asked under, so a
  // failing check can name it.
  std::vector<std::pair<std::string, QaPairText>> out;
  for (const char* c : kCategories) {
    for (auto& p : qa_pairs_from_document(document, c, max_pairs)) out.emplace_back(c, std::move(p));
  }
  return out;
}

std::string joined_answers(const std::vector<std::pair<std::string, QaPairText>>& pairs) {
  std::string all;
  // The newline after each answer keeps two neighbours apart: a sentence searched for in the
  // joined text cannot match half in one answer and half in the next.
  for (const auto& [c, p] : pairs) all += p.answer + "\n";
  return all;
}

TEST(LlmLite, ReadsTheCategoryAndDocumentOfTheExtractionPrompt) {
  const std::string prompt = qa_user_prompt(kDocument, 10, "legal");
  ASSERT_TRUE(is_qa_extraction_prompt(prompt));
  // The document ends with a newline of its own and the prompt adds another before the closing
  // dashes. Only the added one may be dropped, or this comparison fails.
  EXPECT_EQ(qa_prompt_document(prompt), kDocument);
  EXPECT_EQ(qa_prompt_category(prompt), "legal");
  // The extraction wording comes after other words here, and that must not count as an extraction
  // prompt.
  EXPECT_FALSE(is_qa_extraction_prompt("Summarise this: Extract up to 3 question-answer pairs"));
}

TEST(LlmLite, EverySectionIsCoveredOnceUnderOneCategory) {
  const auto pairs = all_pairs(kDocument, 10);
  const std::string answers = joined_answers(pairs);
  // Every sentence of prose is in exactly one answer; code is not prose.
  for (const char* sentence : {"The Orbit Pump moves 40 litres per minute.", "It runs on a 12 V supply.",
                               "The base model costs 120 euros.", "A service plan adds 15 euros per year!",
                               "Support answers within two days.", "A fourth sentence is cut."}) {
    const auto first = answers.find(sentence);
    // This has to be an ASSERT: with npos in first, first + 1 would wrap to 0 and the next search
    // would start at the beginning.
    ASSERT_NE(first, std::string::npos) << sentence;
    EXPECT_EQ(answers.find(sentence, first + 1), std::string::npos) << sentence;
  }
  EXPECT_EQ(answers.find("code is not prose"), std::string::npos);
  // No pair is given twice, under the same or another category.
  std::set<std::pair<std::string, std::string>> seen;
  // The category is left out of the key, so the same pair under two categories fails just like a
  // repeat within one.
  for (const auto& [c, p] : pairs) EXPECT_TRUE(seen.insert({p.question, p.answer}).second) << c << ": " << p.question;
  // The categories that hold no section answer an empty list.
  for (const char* c : {"news", "legal", "financial", "product"}) {
    EXPECT_TRUE(qa_pairs_from_document(kDocument, c, 10).empty()) << c;
  }
  // An unknown category, an empty document and a cap of zero each give an empty list, not an
  // error.
  EXPECT_TRUE(qa_pairs_from_document(kDocument, "unheard-of", 10).empty());
  EXPECT_TRUE(qa_pairs_from_document("", "business", 10).empty());
  EXPECT_TRUE(qa_pairs_from_document(kDocument, "business", 0).empty());
}

// Pins the exact wording of the first pair: a question made from title and heading, then key terms
// in parentheses, and the answer as plain text without markup.
TEST(LlmLite, QuestionsComeFromTheSectionAndThePageTitle) {
  struct Case {
    std::string document;
    std::string category;
    std::string question;  // of the first pair
    std::string answer;
  };
  // The categories follow the order of kCategories: lead text or a front matter description comes
  // first and is business, the section after it is technology. The terms number four at most,
  // repeated words first and then by appearance. In the last case item occurs twice and so leads,
  // followed by flag, meaning and global, while install, which comes later, is not listed.
  const Case cases[] = {
      // Lead text under the page title: a question about the page.
      {"# Orbit Pump\n\nThe pump moves water. Water moves fast.\n", "business",
       "What is Orbit Pump? (moves, water, fast)", "The pump moves water. Water moves fast."},
      // A section: its heading becomes the question, its key terms (words
      // that the question has already left out) follow.
      {"# Orbit Pump\n\nIntro text.\n\n## Cleaning the filter\n\nRinse the filter weekly. A clogged filter "
       "slows the filter pump.\n",
       "technology", "What does Orbit Pump say about Cleaning the filter? (rinse, weekly, clogged, slows)",
       "Rinse the filter weekly. A clogged filter slows the filter pump."},
      // Front matter gives the title and its description opens the page.
      {"---\ntitle: npm-install\nsection: 1\ndescription: Install a package\n---\n\n### Synopsis\n\n"
       "```bash\nnpm install <pkg>\n```\n\n### Description\n\nThis command installs a package.\n",
       "business", "What is npm-install? (package)", "Install a package"},
      {"---\ntitle: npm-install\ndescription: Install a package\n---\n\n### Description\n\nThis command installs "
       "a package.\n",
       "technology", "What does npm-install say about Description? (command, installs, package)",
       "This command installs a package."},
      // A heading that asks already keeps its words.
      {"# FAQ\n\nLead.\n\n## Why does it hum?\n\nThe motor hums at full load.\n", "technology",
       "FAQ: Why does it hum? (motor, hums, full, load)", "The motor hums at full load."},
      // Multi-line HTML comments, tables and list items.
      {"# T\n\n<!-- YAML\nadded: v0.1\n-->\n\n| Flag | Meaning |\n|---|---|\n| -g | global install |\n\n- first item\n- "
       "second item\n",
       "business", "What is T? (item, flag, meaning, global)",
       "Flag, Meaning -g, global install first item second item"},
  };
  for (const auto& c : cases) {
    const auto pairs = qa_pairs_from_document(c.document, c.category, 10);
    // Stops the test before pairs[0] is read from an empty vector.
    ASSERT_FALSE(pairs.empty()) << c.document;
    EXPECT_EQ(pairs[0].question, c.question) << c.document;
    EXPECT_EQ(pairs[0].answer, c.answer) << c.document;
    // A second call with the same input must give the same question.
    EXPECT_EQ(qa_pairs_from_document(c.document, c.category, 10).front().question, pairs[0].question)
        << "not deterministic";
  }
}

TEST(LlmLite, LongSectionsGiveSeveralPairsAndTheCapLosesNothing) {
  std::string doc = "# Manual\n\n## Options\n\n";
  // Every sentence carries its own number, so a lost, repeated or reordered one changes the joined
  // text compared below.
  for (int i = 0; i < 30; ++i) doc += "Option number" + std::to_string(i) + " changes setting" + std::to_string(i) + ". ";
  doc += "\n";
  const auto many = qa_pairs_from_document(doc, "business", 100);
  EXPECT_GT(many.size(), 3u);
  // Searching backwards from position 0 can match only at the very start, so this is a starts-with
  // test. The key terms after the question mark may differ from pair to pair.
  for (const auto& p : many) EXPECT_EQ(p.question.rfind("What does Manual say about Options?", 0), 0u) << p.question;
  // With a cap of 2 the same text is spread over two pairs.
  const auto capped = qa_pairs_from_document(doc, "business", 2);
  ASSERT_EQ(capped.size(), 2u);
  std::string all_many, all_capped;
  // One space after each answer makes the borders between pairs vanish: "A. B." and "C." join to
  // the same text as "A." and "B. C.". Equal strings therefore mean the same sentences in the same
  // order, however they were divided.
  for (const auto& p : many) all_many += p.answer + " ";
  for (const auto& p : capped) all_capped += p.answer + " ";
  EXPECT_EQ(all_capped, all_many);
  // Equality alone would also hold if both calls lost the same tail, so the last of the 30
  // sentences is looked for by itself.
  EXPECT_NE(all_many.find("Option number29 changes setting29."), std::string::npos);

  // Every cap, the ones that do not divide the stretches evenly among them:
  // never more pairs than asked, and nothing lost.
  for (std::size_t cap = 1; cap <= many.size() + 1; ++cap) {
    // The last round uses many.size() + 1, a cap above the number of pairs the text gave under the
    // cap of 100, and still expects the same text.
    const auto pairs = qa_pairs_from_document(doc, "business", cap);
    EXPECT_LE(pairs.size(), cap) << "cap " << cap;
    std::string all;
    for (const auto& p : pairs) all += p.answer + " ";
    EXPECT_EQ(all, all_many) << "cap " << cap;
  }
}

TEST(LlmLite, TranscriptionCleanUpGivesTheTranscriptOnly) {
  struct Case {
    std::string prompt;
    std::optional<std::string> cleaned;
  };
  // The blank line at the end belongs to the lead; the transcript starts right after it.
  const std::string lead =
      "Clean up this transcription. Fix grammar, remove filler words. Return ONLY the cleaned text:\n\n";
  // Fillers go as whole words along with the comma after them: "So um, the" becomes "So the", but
  // the um in umbrella stays. A line break turns into a space. A lead with nothing after it gives
  // an empty string, which differs from nullopt, the answer for a prompt that is no clean-up
  // request.
  const Case cases[] = {
      {lead + "So um, the pump uh works.", "So the pump works."},
      {lead + "An umbrella, erm, helps.\nTwice.", "An umbrella, helps. Twice."},
      {lead, ""},
      {"Return ONLY the cleaned text: hi", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cleaned_transcript(c.prompt), c.cleaned) << c.prompt;
}

TEST(LlmLite, OtherPromptsGetTheBestMatchingSentence) {
  const std::string context = "Use this context. The pump costs 120 euros. The pump weighs 3 kilograms.";
  // The last sentence shares both pump and kilograms with the question, the middle one only pump.
  EXPECT_EQ(extractive_answer("How many kilograms does the pump weigh?", context), "The pump weighs 3 kilograms.");
  // With no word in common the first sentence is the answer, and with no text at all a fixed
  // sentence is.
  EXPECT_EQ(extractive_answer("Unrelated words?", context), "Use this context.");
  EXPECT_EQ(extractive_answer("Anything?", ""), "There is no text to answer from.");
}

// Gives each test a child of its own and a client configured for Groq alone, pointed at that
// child.
class LlmLiteBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // A base path other than the default /v1 shows that the option reaches the server, and gives
    // the wrong-path test below a path that is not served.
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
  // Declared before client_, because members are destroyed in reverse order: the client goes
  // first, while the child is still there.
  std::unique_ptr<LlmLiteProcess> peer_;
  ai::AiClient client_;
};

// Sends an extraction prompt with a cap of 2 over HTTP and follows the pairs back through the
// client's reply type.
TEST_F(LlmLiteBinary, QaPromptGetsParseablePairsFromTheDocument) {
  std::vector<ai::ChatMessage> messages = {
      ai::ChatMessage::system("You are a Q&A extraction assistant. Your task is to extract meaningful questions and "
                              "detailed answers from documents."),
      ai::ChatMessage::user(qa_user_prompt(kDocument, 2, "commercial"))};
  auto r = ai::chat_with_model(client_, ai::Model::GptOss120b, messages, {0.3f, std::nullopt});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value().provider, ai::Provider::Groq);
  EXPECT_EQ(r.value().reply.model, "openai/gpt-oss-120b");
  ASSERT_TRUE(r.value().reply.usage.has_value());

  // The reply's text is itself a JSON document, so it is parsed once more, apart from the HTTP
  // body around it.
  auto parsed = core::json::parse(*ai::reply_text(r.value().reply));
  ASSERT_TRUE(parsed.ok());
  const auto& pairs = parsed.value();
  ASSERT_TRUE(pairs.is_array());
  ASSERT_EQ(pairs.size(), 2u);  // the long Support section, in two stretches
  for (const auto& p : pairs) {
    ASSERT_TRUE(p.at("question").is_string());
    const std::string answer = p.at("answer").get<std::string>();
    // Only 20 characters are compared because markup is gone from the answers. "Support answers
    // with" is the same in both texts, but a few characters later the document has a bracket where
    // the answer has plain words.
    EXPECT_NE(std::string(kDocument).find(answer.substr(0, 20)), std::string::npos) << answer;
  }
  for (const auto& p : pairs) {
    // Both stretches come from one section, so their questions begin alike, up to the key terms.
    EXPECT_EQ(p.at("question").get<std::string>().rfind("What does Orbit Pump say about Support? (", 0), 0u);
  }
}

TEST_F(LlmLiteBinary, ChatAnswersFromThePromptAndTranscribes) {
  auto r = ai::chat_default_model(client_, {ai::ChatMessage::system("Context: Berlin is the capital of Germany."),
                                            ai::ChatMessage::user("What is the capital of Germany?")});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The answer is the sentence of the system message, its "Context:" included, and not an echo of
  // the user's question.
  EXPECT_EQ(*ai::reply_text(r.value()), "Context: Berlin is the capital of Germany.");

  // The process id in the name keeps test runs going on at the same time off each other's file.
  const auto audio = std::filesystem::temp_directory_path() / ("orvo_lite_" + std::to_string(::getpid()) + ".mp3");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the upload reads the file.
  std::ofstream(audio, std::ios::binary) << "ID3 fake audio";
  auto t = ai::transcribe_audio(client_, audio.string(), {});
  // Removed before the ASSERT, which would otherwise leave the file behind when it fails.
  std::filesystem::remove(audio);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  // The bytes sent are no real audio; the text that comes back is fixed.
  EXPECT_EQ(t.value().text, kLiteTranscriptionText);
}

TEST_F(LlmLiteBinary, RefusesMissingKeyAndUnknownPaths) {
  ai::AiClient wrong_path;
  // This is a copy, so the new base URL below leaves the fixture's client as it was.
  ai::ProviderConfig c = *client_.config_for(ai::Provider::Groq);
  c.base_url = peer_->base_url("/v1");
  wrong_path.set_config(c);
  auto r = ai::chat_default_model(wrong_path, {ai::ChatMessage::user("hi")});
  ASSERT_FALSE(r.ok());
  // The list names Groq alone because no other provider was configured, and it carries the
  // server's own message for a path outside its base path.
  EXPECT_EQ(r.error().to_string(), "All providers failed: [(Groq, \"API error from Groq: Unknown endpoint\")]");

  // From here on the handler is called directly, without socket or client, so that requests the
  // client would not build can be tried. Default options serve /v1, as the 200 below shows.
  core::http::Request no_key;
  no_key.method = "POST";
  no_key.target = "/v1/chat/completions";
  no_key.body = R"({"model":"m","messages":[{"role":"user","content":"x"}]})";
  EXPECT_EQ(handle_llm_request(no_key, {}).status, 401u);
  // This key differs from the fixture's, and both are accepted; with no Authorization header the
  // answer was 401.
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
  // Content may also be a list of parts. A part whose type is not a string is passed over here,
  // while a role that is not a string was refused above.
  no_key.body = R"({"model":"m","messages":[{"role":"user","content":[{"type":7},{"type":"text","text":"hi"}]}]})";
  EXPECT_EQ(handle_llm_request(no_key, {}).status, 200u);
}

}  // namespace
}  // namespace orvo::peers
