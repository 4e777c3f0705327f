/*
 * Checks the JSON body of a chat request, the mapping of each outcome of an exchange to a reply or
 * an AiError, and the rule on provider addresses. Most sending tests script a ScriptedPeer with
 * the status, body, delay and extra headers of its reply, point a configuration at it with
 * config_for_peer and call send_chat_request. They then look at the result and, where it matters,
 * at the requests the peer recorded. The body tests, the address table and the error mapping test
 * need no peer.
 */
#include "ai/chat_request.hpp"

#include <atomic>
#include <cmath>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "ai/test_support.hpp"

namespace orvo::ai {
namespace {

using testing::ScriptedPeer;
using testing::chat_reply_json;
using namespace std::chrono_literals;

// Shared by a body test and the sending tests. The quotes and line break in the user text make the
// escaping visible, and 0.7f the float formatting.
ChatRequest two_message_request() {
  ChatRequest r;
  r.model = "llama-3.3-70b-versatile";
  r.messages = {ChatMessage::system("Be brief."), ChatMessage::user("Say \"hi\"\n")};
  r.temperature = 0.7f;
  r.max_tokens = 100;
  r.stream = false;
  return r;
}

TEST(ChatRequestBody, FixedKeyOrderIndentedWithShortFloats) {
  // The whole text is compared, as parsing it would hide the key order, the indentation and the
  // digits of 0.7.
  EXPECT_EQ(chat_request_body(two_message_request()).value(),
            "{\n"
            "  \"model\": \"llama-3.3-70b-versatile\",\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"role\": \"system\",\n"
            "      \"content\": \"Be brief.\"\n"
            "    },\n"
            "    {\n"
            "      \"role\": \"user\",\n"
            "      \"content\": \"Say \\\"hi\\\"\\n\"\n"
            "    }\n"
            "  ],\n"
            "  \"temperature\": 0.7,\n"
            "  \"max_tokens\": 100,\n"
            "  \"stream\": false\n"
            "}");
}

TEST(ChatRequestBody, MinimalRequestHasOnlyModelMessagesStream) {
  ChatRequest r;
  r.model = "m";
  r.stream = false;
  // The empty message list is still written, because model and messages are not optional; stream
  // appears because false is a value that is present.
  EXPECT_EQ(chat_request_body(r).value(), "{\n  \"model\": \"m\",\n  \"messages\": [],\n  \"stream\": false\n}");
}

TEST(ChatRequestBody, EveryOptionInOrderAndContentParts) {
  ChatRequest r;
  r.model = "m";
  ChatMessage m = ChatMessage::user("not sent");
  // Parts take the place of the content, so "not sent" must be missing from the body.
  m.content_parts = std::vector<ContentPart>{ContentPart::text("look"), ContentPart::image_url("https://x/i.png")};
  m.name = "ann";
  r.messages = {m};
  r.temperature = 0.3f;
  r.max_tokens = 4294967295u;
  r.top_p = 1.0f;
  // NaN has no JSON form and is expected as null, while 1.0f above keeps its decimal point.
  r.frequency_penalty = NAN;
  r.presence_penalty = -0.5f;
  r.stop = std::vector<std::string>{"\n\n"};
  r.stream = true;
  // Present but empty: this list and the image settings below must appear as [] and {}, not vanish
  // like an absent option.
  r.modalities = std::vector<std::string>{};
  r.image_config = ImageConfig{};
  r.response_format = ResponseFormat{"json_object"};
  EXPECT_EQ(chat_request_body(r).value(),
            "{\n"
            "  \"model\": \"m\",\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"role\": \"user\",\n"
            "      \"content\": [\n"
            "        {\n"
            "          \"type\": \"text\",\n"
            "          \"text\": \"look\"\n"
            "        },\n"
            "        {\n"
            "          \"type\": \"image_url\",\n"
            "          \"image_url\": {\n"
            "            \"url\": \"https://x/i.png\"\n"
            "          }\n"
            "        }\n"
            "      ],\n"
            "      \"name\": \"ann\"\n"
            "    }\n"
            "  ],\n"
            "  \"temperature\": 0.3,\n"
            "  \"max_tokens\": 4294967295,\n"
            "  \"top_p\": 1.0,\n"
            "  \"frequency_penalty\": null,\n"
            "  \"presence_penalty\": -0.5,\n"
            "  \"stop\": [\n"
            "    \"\\n\\n\"\n"
            "  ],\n"
            "  \"stream\": true,\n"
            "  \"modalities\": [],\n"
            "  \"image_config\": {},\n"
            "  \"response_format\": {\n"
            "    \"type\": \"json_object\"\n"
            "  }\n"
            "}");
}

// The suffix is appended to the peer's address, which lets a test add trailing slashes. The 5
// seconds suit immediate replies; the tests with slow ones set their own time-out.
ProviderConfig config_for_peer(const ScriptedPeer& peer, const std::string& suffix = "") {
  ProviderConfig c;
  c.api_key = " sk-test-key";  // kept as is: the leading blank is sent
  c.base_url = peer.base_url() + suffix;
  c.timeout_secs = 5;
  c.provider = Provider::Groq;
  return c;
}

TEST(SendChatRequest, SendsExactBodyAndHeadersToOneUrl) {
  ScriptedPeer peer({{200, chat_reply_json("hello"), 0ms, {}}});
  ASSERT_TRUE(peer.ok());
  // Every trailing slash of the base goes, so exactly one "/" remains.
  auto reply = send_chat_request(config_for_peer(peer, "//"), two_message_request());
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
  EXPECT_EQ(reply_text(reply.value()), "hello");

  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/chat/completions");
  // Built again from an equal request, so the bytes received are compared with the serializer's
  // own output.
  EXPECT_EQ(r.body, chat_request_body(two_message_request()).value());
  // Two blanks: one belongs to the Bearer prefix, the other to the key.
  EXPECT_EQ(r.header("Authorization"), std::optional<std::string_view>("Bearer  sk-test-key"));
  EXPECT_EQ(r.header("Content-Type"), std::optional<std::string_view>("application/json"));
  EXPECT_EQ(r.header("Content-Length"), std::optional<std::string_view>(std::to_string(r.body.size())));
  EXPECT_FALSE(r.header("Expect").has_value());
  EXPECT_FALSE(r.header("Accept-Encoding").has_value());
  // The positions are recorded to show that Authorization is sent before Content-Type; the checks
  // above already cover their presence.
  std::ptrdiff_t auth = -1, type = -1;
  for (std::size_t i = 0; i < r.headers.size(); ++i) {
    if (core::http::header_name_equals(r.headers[i].name, "Authorization")) auth = static_cast<std::ptrdiff_t>(i);
    if (core::http::header_name_equals(r.headers[i].name, "Content-Type")) type = static_cast<std::ptrdiff_t>(i);
  }
  EXPECT_LT(auth, type);
}

TEST(SendChatRequest, MapsEveryOutcomeToItsError) {
  // 2007 characters in all. The expected text keeps the 6 of the tag and 494 of the x, so nothing
  // of the y part may show.
  const std::string html = "<html>" + std::string(1000, 'x') + std::string(994, 'y') + "</html>";
  // A cut at 500 bytes would keep 250 of these characters, while the expected text has 500 of them
  // in 1000 bytes.
  std::string accented;  // 600 two-byte characters: the cut counts characters
  for (int i = 0; i < 600; ++i) accented += "\xc3\xa9";
  std::string accented_500;
  for (int i = 0; i < 500; ++i) accented_500 += "\xc3\xa9";
  const std::string no_choices = R"({"id":"a","object":"chat.completion","created":1,"model":"m","choices":[]})";
  struct Case {
    unsigned status;
    std::string body;
    std::string expected;
    std::optional<std::uint16_t> api_status;
  };
  // The 429 row shows that the status wins over a readable message. A code of true or a doubled
  // message key makes the error object unreadable, so the raw body is expected after the status.
  // Under status 200 the body alone decides between Api without a status, Parse and EmptyResponse.
  const Case cases[] = {
      {429, R"({"error":{"message":"slow down"}})", "Rate limit exceeded for provider Groq", {}},
      {401, R"({"error":{"message":"Invalid API Key","type":"invalid_request_error","code":"invalid_api_key"}})",
       "API error from Groq: Invalid API Key", 401},
      {503, html, "API error from Groq: HTTP 503: " + html.substr(0, 500), 503},
      {502, accented, "API error from Groq: HTTP 502: " + accented_500, 502},
      {404, "", "API error from Groq: HTTP 404: ", 404},
      {400, R"({"error":{"message":"bad model","code":400}})", "API error from Groq: bad model", 400},
      {400, R"({"error":{"message":"bad model","code":true}})",
       R"(API error from Groq: HTTP 400: {"error":{"message":"bad model","code":true}})", 400},
      {400, R"({"error":{"message":"a","message":"b"}})",
       R"(API error from Groq: HTTP 400: {"error":{"message":"a","message":"b"}})", 400},
      {200, R"({"error":{"message":"model overloaded","type":null}})", "API error from Groq: model overloaded",
       std::nullopt},
      {200, "<html>oops</html>", "Failed to parse response: <html>oops</html>", {}},
      {200, chat_reply_json("x") + " trailing", "Failed to parse response: " + chat_reply_json("x") + " trailing", {}},
      {200, no_choices,
       "Empty response from Groq - no content returned (check API key and model availability)", {}},
      {200, chat_reply_json(""),
       "Empty response from Groq - no content returned (check API key and model availability)", {}},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer({{c.status, c.body, 0ms, {}}});
    ASSERT_TRUE(peer.ok());
    auto r = send_chat_request(config_for_peer(peer), two_message_request());
    ASSERT_FALSE(r.ok()) << c.status << " " << c.body;
    EXPECT_EQ(r.error().to_string(), c.expected) << c.status << " " << c.body;
    if (r.error().kind == AiError::Kind::Api) {
      EXPECT_EQ(r.error().status, c.api_status) << c.body;
    }
  }
}

TEST(SendChatRequest, ReasoningWithoutContentIsAnAnswer) {
  // The content is empty but the reasoning is not, so the reply counts as an answer and reply_text
  // gives the reasoning.
  const std::string body =
      R"({"id":"a","object":"o","created":1,"model":"m","choices":[{"index":0,"message":)"
      R"({"role":"assistant","content":"","reasoning":"thought"}}]})";
  ScriptedPeer peer({{200, body, 0ms, {}}});
  auto r = send_chat_request(config_for_peer(peer), two_message_request());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(reply_text(r.value()), "thought");
}

TEST(SendChatRequest, TimeoutCarriesTheConfiguredSeconds) {
  ScriptedPeer peer({{200, chat_reply_json("late"), 2500ms, {}}});
  ProviderConfig c = config_for_peer(peer);
  c.timeout_secs = 1;
  const auto start = std::chrono::steady_clock::now();
  auto r = send_chat_request(c, two_message_request());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Request timed out after 1 seconds");
  // Below the 2.5-second delay of the peer, which shows that the call gave up without waiting for
  // the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2400ms);
}

TEST(SendChatRequest, ACancelEndsAnExchangeInFlight) {
  ScriptedPeer peer({{200, chat_reply_json("late"), 2500ms, {}}});
  ProviderConfig c = config_for_peer(peer);
  // With 30 seconds the time-out cannot be what ends the call, so an early end is due to the flag.
  c.timeout_secs = 30;
  std::atomic<bool> cancel{false};
  std::thread raiser([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  auto r = send_chat_request(c, two_message_request(), &cancel);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
  // joinable thread would terminate the process.
  raiser.join();
  ASSERT_FALSE(r.ok());
  // A cancel shares the Http kind with failed connections, so its text is what tells them apart;
  // is_unreachable in the chat fallback relies on that.
  EXPECT_EQ(r.error().kind, AiError::Kind::Http);
  EXPECT_EQ(r.error().text, "cancelled");
}

TEST(SendChatRequest, RedirectIsNotFollowed) {
  ScriptedPeer elsewhere({{200, chat_reply_json("stolen"), 0ms, {}}});
  ScriptedPeer peer({{307, "", 0ms, {{"Location", elsewhere.base_url() + "/chat/completions"}}}});
  auto r = send_chat_request(config_for_peer(peer), two_message_request());
  ASSERT_FALSE(r.ok());
  // 307 is below 400, so the reply goes on to the JSON parse and fails there instead of becoming
  // an Api error.
  EXPECT_EQ(r.error().kind, AiError::Kind::Parse);
  EXPECT_EQ(peer.request_count(), 1u);
  // A request here would mean that the key or the messages had been sent on to an address nobody
  // configured.
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(SendChatRequest, RefusesOversizedAndNonUtf8Bodies) {
  {
    // One byte past the limit, the smallest body that must be refused.
    ScriptedPeer peer({{200, std::string(kMaxReplyBytes + 1, ' '), 0ms, {}}});
    auto r = send_chat_request(config_for_peer(peer), two_message_request());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Failed to parse response: response body is longer than 10485760 bytes");
  }
  {
    // The byte 0xff cannot occur in UTF-8, so the reply is refused although its JSON structure is
    // complete.
    ScriptedPeer peer({{200, "{\"id\":\"\xff\"}", 0ms, {}}});
    auto r = send_chat_request(config_for_peer(peer), two_message_request());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, AiError::Kind::Parse);
    EXPECT_NE(r.error().to_string().find("not valid UTF-8"), std::string::npos);
  }
}

TEST(SendChatRequest, KeyNeverAppearsInErrorTexts) {
  ProviderConfig c;
  c.api_key = "sk-secret-123";
  c.provider = Provider::OpenRouter;
  c.timeout_secs = 2;
  c.base_url = "http://127.0.0.1:1/v1";  // nothing listens on port 1
  auto refused = send_chat_request(c, two_message_request());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, AiError::Kind::Http);
  EXPECT_EQ(refused.error().to_string().find("sk-secret"), std::string::npos);

  ScriptedPeer peer({{200, chat_reply_json("never"), 0ms, {}}});
  c.base_url = peer.base_url();
  // A line break inside a header value would begin a new header, so the call must fail before
  // anything is sent: the peer counts no request.
  c.api_key = "sk-secret-123\r\nX-Injected: 1";
  auto injected = send_chat_request(c, two_message_request());
  ASSERT_FALSE(injected.ok());
  EXPECT_EQ(injected.error().kind, AiError::Kind::Http);
  EXPECT_EQ(injected.error().to_string().find("sk-secret"), std::string::npos);
  EXPECT_EQ(peer.request_count(), 0u);
  EXPECT_EQ(c.describe().find("sk-secret"), std::string::npos);
}

TEST(SendChatRequest, PlainHttpOnlyToLoopback) {
  ProviderConfig c;
  c.api_key = "k";
  // The host is in a range reserved for documentation. The exact text expected below shows that
  // the address rule ended the call, not a time-out or a refused connection.
  c.base_url = "http://192.0.2.1/v1";
  auto r = send_chat_request(c, two_message_request());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "HTTP request failed: plain http is allowed only for loopback hosts (127.0.0.0/8, localhost, [::1]), "
            "not 192.0.2.1");
}

TEST(ProviderUrl, LoopbackRuleForPlainHttp) {
  struct Case {
    const char* url;
    bool ok;
  };
  // The https rows pass with a public and a private host alike. Plain http passes for addresses
  // starting with 127, for localhost in either spelling and for the IPv6 loopback, but not for
  // names that just begin with a loopback host. Other schemes, or none, are refused.
  const Case cases[] = {
      {"https://api.groq.com/openai/v1/chat/completions", true},
      {"https://10.1.2.3/v1", true},
      {"http://127.0.0.1:8080/v1", true},
      {"http://127.200.3.4/v1", true},
      {"http://localhost:9/v1", true},
      {"http://LocalHost/v1", true},
      {"http://[::1]:8080/v1", true},
      {"http://10.0.0.1/v1", false},
      {"http://128.0.0.1/v1", false},
      {"http://127.0.0.1.example.com/v1", false},
      {"http://localhost.example.com/v1", false},
      {"http://[::2]/v1", false},
      {"ftp://127.0.0.1/v1", false},
      {"file:///etc/passwd", false},
      {"api.groq.com/v1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_provider_url(c.url).ok(), c.ok) << c.url;
}

TEST(AiErrorFromHttp, StatusTimeoutAndOthers) {
  // The braces give kind, status, time-out seconds and text. This mapping has no reply body to
  // quote, so 500 becomes just "HTTP 500", whereas send_chat_request can add the start of the
  // body.
  EXPECT_EQ(ai_error_from_http(Provider::Groq, {HttpsFailure::Kind::Status, 429, 0, ""}).to_string(),
            "Rate limit exceeded for provider Groq");
  EXPECT_EQ(ai_error_from_http(Provider::Groq, {HttpsFailure::Kind::Status, 500, 0, ""}).to_string(),
            "API error from Groq: HTTP 500");
  EXPECT_EQ(ai_error_from_http(Provider::Groq, {HttpsFailure::Kind::Timeout, 0, 120, ""}).to_string(),
            "Request timed out after 120 seconds");
  EXPECT_EQ(ai_error_from_http(Provider::Groq, {HttpsFailure::Kind::Transport, 0, 0, "refused"}).to_string(),
            "HTTP request failed: refused");
}

}  // namespace
}  // namespace orvo::ai
