/*
 * Tests how a chat call picks a provider and moves on when one fails. Scripted peers stand in for
 * the providers: a client is pointed at them, a call is made, and then the result is checked along
 * with the requests each peer received. The request counts show that a provider was passed over,
 * not merely that another one answered. The skip list is tested twice, alone with made-up times
 * and then through real calls that time out or are refused.
 */
#include "ai/chat.hpp"

#include <sqlite3.h>

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "ai/chat_request.hpp"
#include "ai/provider_skips.hpp"
#include "ai/test_support.hpp"

namespace orvo::ai {
namespace {

using testing::ScriptedPeer;
using testing::chat_reply_json;
using namespace std::chrono_literals;

// Gives each provider its own key and the peer's address. The 5 second timeout is ample for
// replies scripted without delay; the test of a hanging provider lowers it.
ProviderConfig at(const ScriptedPeer& peer, Provider p) {
  ProviderConfig c;
  c.api_key = "key-" + std::string(provider_name(p));
  c.base_url = peer.base_url();
  c.timeout_secs = 5;
  c.provider = p;
  return c;
}

// A body that does not parse gives "", which then fails the comparison with the expected model
// name.
std::string model_sent(const core::http::Request& r) {
  auto v = core::json::parse(r.body);
  return v.ok() ? v.value().at("model").get<std::string>() : "";
}

// Groq answers 429, so the call must go on to OpenRouter. SambaNova is left unconfigured and must
// not stop the search.
TEST(ChatDefaultModel, FallsBackInCatalogueOrderSkippingUnconfigured) {
  ScriptedPeer groq({{429, R"({"error":{"message":"slow"}})", 0ms, {}}});
  ScriptedPeer openrouter({{200, chat_reply_json("from openrouter"), 0ms, {}}});
  AiClient client;
  client.set_config(at(groq, Provider::Groq));
  client.set_config(at(openrouter, Provider::OpenRouter));

  ChatMessage m = ChatMessage::user("ignored");
  // The message carries both plain text and parts, to show that a fallback hands the whole message
  // on and not just its text.
  m.content_parts = std::vector<ContentPart>{ContentPart::text("t"), ContentPart::image_url("https://i")};
  auto r = chat_default_model(client, {m});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(reply_text(r.value()), "from openrouter");

  // One request each: the failing provider is not retried within the call.
  ASSERT_EQ(groq.request_count(), 1u);
  ASSERT_EQ(openrouter.request_count(), 1u);
  // The same model goes by a different id at each provider, so the request has to be rebuilt for
  // the fallback and not resent as it was.
  EXPECT_EQ(model_sent(groq.requests()[0]), "llama-3.3-70b-versatile");
  EXPECT_EQ(model_sent(openrouter.requests()[0]), "meta-llama/llama-3.3-70b-instruct");
  // Compares the whole body with one built directly, which catches anything lost or added on the
  // way, including the stream flag.
  ChatRequest expected;
  expected.model = "meta-llama/llama-3.3-70b-instruct";
  expected.messages = {m};
  expected.stream = false;
  EXPECT_EQ(openrouter.requests()[0].body, chat_request_body(expected).value());
}

// Three kinds of failure in one call: a rate limit, an HTTP error with a body, and a 200 whose
// body is not a chat reply. Each must lead on to the next provider, and all must show up in the
// final error.
TEST(ChatDefaultModel, AllFailingListsEveryAttemptInOrder) {
  ScriptedPeer groq({{429, "", 0ms, {}}});
  ScriptedPeer sambanova({{500, "boom", 0ms, {}}});
  ScriptedPeer openrouter({{200, "nope \"quoted\"", 0ms, {}}});
  AiClient client;
  client.set_config(at(groq, Provider::Groq));
  client.set_config(at(sambanova, Provider::SambaNova));
  client.set_config(at(openrouter, Provider::OpenRouter));
  client.chat_options.temperature = 0.7f;
  client.chat_options.max_tokens = 64;
  auto r = chat_default_model(client, {ChatMessage::user("hi")});
  ASSERT_FALSE(r.ok());
  // The order is that of the attempts. Each message is quoted, so the quotes inside the last reply
  // come out escaped.
  EXPECT_EQ(r.error().to_string(),
            "All providers failed: [(Groq, \"Rate limit exceeded for provider Groq\"), "
            "(SambaNova, \"API error from SambaNova: HTTP 500: boom\"), "
            "(OpenRouter, \"Failed to parse response: nope \\\"quoted\\\"\")]");
  EXPECT_EQ(model_sent(sambanova.requests()[0]), "Meta-Llama-3.3-70B-Instruct");
  auto body = core::json::parse(sambanova.requests()[0].body).value();
  // The option is a float, and 0.7f widened to double is about 0.69999999. Equality with 0.7 holds
  // only if the body carries the short decimal form.
  EXPECT_EQ(body.at("temperature").get<double>(), 0.7);
  EXPECT_EQ(body.at("max_tokens").get<int>(), 64);
}

// A configured provider that does not offer the default model must give the same error as no
// provider at all, and must not be sent a request.
TEST(ChatDefaultModel, NoRequestWithoutAConfiguredProviderOfTheModel) {
  ScriptedPeer deepinfra({{200, chat_reply_json("x"), 0ms, {}}});
  AiClient only_deepinfra;
  only_deepinfra.set_config(at(deepinfra, Provider::DeepInfra));
  const AiClient empty;
  // The cast gives both list entries one pointer type. Without it the loop could not deduce a type
  // from AiClient* and const AiClient*.
  for (const AiClient* client : {static_cast<const AiClient*>(&only_deepinfra), &empty}) {
    auto r = chat_default_model(*client, {ChatMessage::user("hi")});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Model Llama 3.3 70B not available on any configured provider");
  }
  EXPECT_EQ(deepinfra.request_count(), 0u);
}

// The caller names the model here, and the result says which provider answered: OpenRouter, after
// DeepInfra returned 503.
TEST(ChatWithModel, ReportsTheAnsweringProvider) {
  ScriptedPeer deepinfra({{503, "down", 0ms, {}}});
  ScriptedPeer openrouter({{200, chat_reply_json("ok"), 0ms, {}}});
  AiClient client;
  client.set_config(at(deepinfra, Provider::DeepInfra));
  client.set_config(at(openrouter, Provider::OpenRouter));
  auto r = chat_with_model(client, Model::NemotronSuper120b, {ChatMessage::user("hi")}, {0.3f, std::nullopt});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value().provider, Provider::OpenRouter);
  EXPECT_EQ(model_sent(openrouter.requests()[0]), "nvidia/nemotron-3-super-120b-a12b:free");

  // A client without providers fails with the name of the requested model, not that of the default
  // one.
  auto none = chat_with_model(AiClient{}, Model::GptOss120b, {ChatMessage::user("hi")}, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "Model GPT-OSS 120B not available on any configured provider");
}

// Passes time in as an argument, so that a minute or a day goes by without waiting. Entries are
// told apart by address: `other` is also Groq but on another port, and is not skipped.
TEST(ProviderSkips, HeldForTheirWhileOrForTheRun) {
  ProviderConfig groq;
  groq.provider = Provider::Groq;
  groq.base_url = "http://127.0.0.1:1/v1";
  ProviderConfig other = groq;
  other.base_url = "http://127.0.0.1:2/v1";
  const auto t0 = ProviderSkips::Clock::now();

  // Built with a duration, a mark wears off: still held at 30 s, gone at 62 s. That is past the 60
  // s even if counted from the second mark at 1 s.
  ProviderSkips interactive(std::chrono::seconds(60));
  EXPECT_FALSE(interactive.skipped(groq, t0));
  // mark returns true when the failure is new and false while it is already held, which lets a
  // caller report it once.
  EXPECT_TRUE(interactive.mark(groq, t0));
  EXPECT_FALSE(interactive.mark(groq, t0 + 1s));  // already said
  struct Case {
    const ProviderConfig* provider;
    std::chrono::seconds after;
    bool skipped;
  };
  for (const auto& c : {Case{&groq, 30s, true}, Case{&groq, 62s, false}, Case{&other, 1s, false}}) {
    EXPECT_EQ(interactive.skipped(*c.provider, t0 + c.after), c.skipped) << c.after.count();
  }
  EXPECT_TRUE(interactive.mark(groq, t0 + 120s));  // a new failure after the while is said again

  // Built without a duration, a mark does not wear off with time: it still holds after 24 hours.
  ProviderSkips run;
  EXPECT_TRUE(run.mark(groq, t0));
  EXPECT_TRUE(run.skipped(groq, t0 + std::chrono::hours(24)));
  EXPECT_FALSE(run.skipped(other, t0));
}

// Makes three calls in one run for each kind of failure. A provider that times out or refuses the
// connection is asked once and then passed over; one that answers, even with a 500, is asked each
// time.
TEST(ChatWithModel, AProviderThatHangsOrIsUnreachableIsAskedOncePerRun) {
  std::string refused_url;
  {
    // The peer exists just long enough to yield an address. Once the block ends, nothing is meant
    // to listen there.
    ScriptedPeer gone({});
    refused_url = gone.base_url();
  }
  struct Case {
    const char* name;
    std::optional<ScriptedPeer::Reply> reply;  // none: nothing listens
    bool passed_over;
  };
  // The late reply takes 2.5 s against a timeout of 1 s set below, so the call gives up before it
  // arrives.
  const std::vector<Case> cases = {
      {"hung", ScriptedPeer::Reply{200, chat_reply_json("late"), 2500ms, {}}, true},
      {"unreachable", std::nullopt, true},
      {"answers with an error", ScriptedPeer::Reply{500, "boom", 0ms, {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScriptedPeer> first;
    if (c.reply) first.emplace(std::vector<ScriptedPeer::Reply>{*c.reply});
    ScriptedPeer fallback({{200, chat_reply_json("ok"), 0ms, {}}});
    AiClient client;
    // Without a first peer the configuration is borrowed from the fallback and its address
    // replaced on the next line.
    ProviderConfig groq = first ? at(*first, Provider::Groq) : at(fallback, Provider::Groq);
    if (!first) groq.base_url = refused_url;
    groq.timeout_secs = 1;
    client.set_config(groq);
    client.set_config(at(fallback, Provider::OpenRouter));
    // A list with no duration, fresh for each case, is what makes the three calls one run.
    client.run_skips = std::make_shared<ProviderSkips>();

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Each peer has one scripted reply, which serves repeated requests as well. All three calls
    // must succeed through the fallback.
    for (int i = 0; i < 3; ++i) {
      auto r = chat_default_model(client, {ChatMessage::user("hi")});
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(reply_text(r.value()), "ok");
    }
    // Joins both streams, so the checks do not depend on which one the warning is written to.
    const std::string printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(fallback.request_count(), 3u);
    if (first) {
      EXPECT_EQ(first->request_count(), c.passed_over ? 1u : 3u);
    }
    std::size_t warnings = 0;
    // Counts the warnings by searching again from one character past each hit. One is expected for
    // three calls, and none for a provider that answered.
    for (auto at = printed.find("Provider Groq failed ("); at != std::string::npos;
         at = printed.find("Provider Groq failed (", at + 1)) {
      ++warnings;
    }
    EXPECT_EQ(warnings, c.passed_over ? 1u : 0u) << printed;
    if (c.passed_over) {
      EXPECT_NE(printed.find("skipping it for the rest of this run"), std::string::npos) << printed;
      // A call outside the run passes it over for a while too; a new run
      // asks again.
      AiClient outside = client;
      outside.run_skips = nullptr;
      outside.set_config(groq);
      auto skipped = chat_with_model(outside, Model::Llama33_70b, {ChatMessage::user("hi")}, {});
      ASSERT_TRUE(skipped.ok());
      if (first) {
        // The count stays at 1 although this client has no run list, so the failure must also have
        // been noted outside the run.
        EXPECT_EQ(first->request_count(), 1u);
        AiClient next_run = client;
        next_run.run_skips = std::make_shared<ProviderSkips>();
        // Empties the shared list, so that only the new run's own list could still hold the
        // provider back.
        interactive_provider_skips().clear();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(chat_default_model(next_run, {ChatMessage::user("hi")}).ok());
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(first->request_count(), 2u);
      }
    }
    // This list outlives the clients, so it is emptied to keep one case from affecting the next
    // case or a later test.
    interactive_provider_skips().clear();
  }
}

}  // namespace
}  // namespace orvo::ai
