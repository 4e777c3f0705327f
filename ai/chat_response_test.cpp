/*
 * Tests the JSON readers and the text rule from whole bodies, as a caller would use them. Two
 * helpers wrap a fragment into a full reply, so that each table row shows just the part under
 * test. The tables pair a body with the expected outcome, covering object and array forms, nulls,
 * number limits and repeated keys. Further checks pin the values that end up in the structs.
 */
#include "ai/chat_response.hpp"

#include <string>

#include <gtest/gtest.h>

namespace orvo::ai {
namespace {

// Supplies the four required keys ahead of choices, so a refusal comes from the tail the caller
// passes. The tail is pasted in as raw JSON and must bring its own choices key.
std::string reply_with(const std::string& choice_or_usage_tail) {
  return R"({"id":"a","object":"o","created":1,"model":"m",)" + choice_or_usage_tail + "}";
}
// Wraps one message as the only choice, at index 0. The message may be an object, an array or
// null, since it is pasted in unquoted.
std::string reply_with_message(const std::string& message) {
  return reply_with(R"("choices":[{"index":0,"message":)" + message + "}]");
}

// Checks only whether a body reads, not what it yields. Rows come in near pairs that mark a limit,
// such as 4294967295 against 4294967296, or four against five entries in an array usage.
TEST(ChatCompletionReader, AcceptsAndRejects) {
  struct Case {
    std::string body;
    bool reads;
  };
  // Absent and null are tested apart because they differ by field: usage and content accept null,
  // while choices and prompt_tokens refuse it. Unknown keys are accepted in an object, but surplus
  // entries in an array are not.
  const Case cases[] = {
      {reply_with(R"("choices":[])"), true},
      {R"({"object":"o","created":1,"model":"m","choices":[{"index":0,"message":{"content":"x"}}]})", false},
      {reply_with(R"("choices":[],"usage":null)"), true},
      {reply_with(R"("choices":[],"usage":{})"), true},
      {reply_with(R"("choices":[],"usage":{"prompt_tokens":null})"), false},
      {reply_with(R"("choices":[],"usage":{"prompt_tokens":4294967295})"), true},
      {reply_with(R"("choices":[],"usage":{"prompt_tokens":4294967296})"), false},
      {reply_with(R"("choices":[],"usage":{"total_tokens":-1})"), false},
      {reply_with(R"("choices":[],"usage":{"completion_tokens":1.0})"), false},
      {reply_with(R"("choices":[],"usage":{"cost":null})"), true},
      {reply_with(R"("choices":[],"usage":[1,2])"), true},
      {reply_with(R"("choices":[],"usage":[1,2,3,0.5,9])"), false},
      {R"({"id":"a","object":"o","created":1.5,"model":"m","choices":[]})", false},
      {R"({"id":"a","object":"o","created":-1,"model":"m","choices":[]})", false},
      {R"({"id":"a","object":"o","created":1,"model":"m","choices":null})", false},
      {R"({"id":"a","id":"b","object":"o","created":1,"model":"m","choices":[]})", false},
      {reply_with(R"("choices":[])") + " x", false},
      {reply_with(R"("choices":[]) ") + " \r\n\t", true},
      {reply_with(R"("choices":[{"index":0,"index":1,"message":null}])"), false},
      {reply_with(R"("choices":[{"index":-1}])"), false},
      {reply_with(R"("choices":[{"index":0}])"), true},
      {reply_with(R"("choices":[[0,null,null,"stop"]])"), true},
      {reply_with(R"("choices":[[0,null,null]])"), false},
      {reply_with_message(R"({"role":"assistant","content":"x"})"), true},
      {reply_with_message(R"({"role":"tool","content":null})"), true},
      {reply_with_message(R"({"role":null})"), true},
      {reply_with_message(R"({"role":"Assistant"})"), false},
      {reply_with_message(R"({"role":"robot"})"), false},
      {reply_with_message(R"({"role":{"user":null}})"), true},
      {reply_with_message(R"({"role":{"user":1}})"), false},
      {reply_with_message(R"({"content":[{"type":"text","text":"x"}]})"), false},
      {reply_with_message(R"({"content":5})"), false},
      {reply_with_message(R"(["assistant"])"), true},
      {reply_with_message(R"([])"), false},
      {reply_with_message(R"({"images":[{"type":"image_url","image_url":{"url":"u"}}]})"), true},
      {reply_with_message(R"({"images":[{"type":"image_url"}]})"), false},
      {reply_with_message(R"({"content":"x","extra":{"deep":[1,{"a":null}]},"x2":true})"), true},
      {reply_with(R"("choices":[{"index":0,"future":[1,2],"message":{"content":"x"}}],"usage":{"more":{}},"system_fingerprint":"f")"), true},
      {R"(["a","o",1,"m",[]])", true},
      {R"(["a","o",1,"m"])", false},
      {R"(["a","o",1,"m",[],null,7])", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto r = read_chat_completion_response(c.body);
    // Prints the body on a mismatch, and the reader's error if there is one, since the rows have
    // no names.
    EXPECT_EQ(r.ok(), c.reads) << c.body << (r.ok() ? "" : " -> " + r.error());
  }
}

// Follows values through to the structs, using the less usual forms: a role as an object, a null
// content and a cost written as an integer.
TEST(ChatCompletionReader, KeepsValues) {
  auto r = read_chat_completion_response(reply_with(
      R"("choices":[{"index":3,"message":{"role":{"assistant":null},"content":null,"reasoning":"why"},)"
      R"("finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cost":0})"));
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& reply = r.value();
  // Has to be an ASSERT, because the lines below index choices[0] and would run past an empty
  // vector.
  ASSERT_EQ(reply.choices.size(), 1u);
  // The index is kept as sent, 3, even though this is the only choice in the list.
  EXPECT_EQ(reply.choices[0].index, 3u);
  EXPECT_EQ(reply.choices[0].message->role, Role::Assistant);
  EXPECT_EQ(reply.choices[0].message->content, "");
  EXPECT_EQ(reply.choices[0].finish_reason, "stop");
  ASSERT_TRUE(reply.usage.has_value());
  EXPECT_EQ(reply.usage->prompt_tokens, 10u);
  EXPECT_EQ(reply.usage->total_tokens, 15u);
  // The integer 0 reads as a double, and a cost of zero stays distinct from a cost that was not
  // given.
  EXPECT_EQ(reply.usage->cost, 0.0);

  // An empty usage object still yields a Usage, with zero counts and no cost; the null usage
  // further down yields none at all.
  auto empty_usage = read_chat_completion_response(reply_with(R"("choices":[],"usage":{})")).value();
  ASSERT_TRUE(empty_usage.usage.has_value());
  EXPECT_EQ(empty_usage.usage->prompt_tokens, 0u);
  EXPECT_FALSE(empty_usage.usage->cost.has_value());
  EXPECT_FALSE(read_chat_completion_response(reply_with(R"("choices":[],"usage":null)")).value().usage);
}

// Runs reply_text and has_content over the same replies, as the two must differ: an empty content
// gives the text "" but counts as no content.
TEST(ReplyText, ContentThenReasoningThenEmpty) {
  struct Case {
    std::string message;  // "" for no choice at all
    std::optional<std::string> text;
    bool content;
  };
  // The last two rows reach "no text" by different routes: "null" makes a choice without a
  // message, "" makes a reply without choices.
  const Case cases[] = {
      {R"({"content":"answer","reasoning":"why"})", "answer", true},
      {R"({"content":null,"reasoning":"why"})", "why", true},
      {R"({"content":"","reasoning":""})", "", false},
      {R"({"content":""})", "", false},
      {R"({"images":[{"type":"image_url","image_url":{"url":"u"}}]})", "", false},
      {"null", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const std::string body = c.message.empty() ? reply_with(R"("choices":[])") : reply_with_message(c.message);
    auto r = read_chat_completion_response(body);
    // Each body here must read, so that a failure below concerns the text rule and not the reader.
    ASSERT_TRUE(r.ok()) << body << " " << r.error();
    EXPECT_EQ(reply_text(r.value()), c.text) << body;
    EXPECT_EQ(has_content(r.value()), c.content) << body;
  }
}

// Uses message as the witness of a successful read. A row with none means the body must be
// refused.
TEST(ApiErrorReader, FormsOfTheErrorBody) {
  struct Case {
    std::string body;
    std::optional<std::string> message;
  };
  // An optional field of the wrong type is not ignored: a boolean code or a numeric type fails the
  // body even though message is fine.
  const Case cases[] = {
      {R"({"error":{"message":"m"}})", "m"},
      {R"({"error":{"message":"m","type":null,"code":null}})", "m"},
      {R"({"error":{"message":"m","code":"rate_limit"}})", "m"},
      {R"({"error":{"message":"m","code":429}})", "m"},
      {R"({"error":{"message":"m","code":true}})", std::nullopt},
      {R"({"error":{"message":"m","code":[1]}})", std::nullopt},
      {R"({"error":{"message":"m","type":5}})", std::nullopt},
      {R"({"error":{"type":"t"}})", std::nullopt},
      {R"({"error":{"message":"m"},"error":{"message":"n"}})", std::nullopt},
      {R"({"error":{"message":"m"}} x)", std::nullopt},
      {R"([{"message":"m"}])", "m"},
      {R"([["m",null]])", "m"},
      {R"([["m","t",7]])", "m"},
      {R"([["m"]])", std::nullopt},
      {R"({"error":["m","t","c"],"extra":1})", "m"},
      {R"({"message":"m"})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = read_api_error_response(c.body);
    // A failed read is folded into none, so one comparison checks both the outcome and the
    // message.
    EXPECT_EQ(r.ok() ? std::optional<std::string>(r.value().error.message) : std::nullopt, c.message) << c.body;
  }
  // The table looks at message alone, so the conversion of a numeric code to text is checked here.
  EXPECT_EQ(read_api_error_response(R"({"error":{"message":"m","code":429}})").value().error.code, "429");
}

}  // namespace
}  // namespace orvo::ai
