/*
 * Checks the extraction in two layers: the pure pieces (prompts, reply reading, rate-limit marks,
 * text cutting) by direct calls, and the whole exchange against a scripted chat server reached
 * over HTTP. In the second layer a handler decides each reply by its request index, a client is
 * pointed at that server, and the recorded requests are then compared with the returned pairs or
 * error. Back-off waits are replaced through the options, so the rate-limit tests see the
 * requested pauses without spending that time. Tests that use one server for several extractions
 * compare request counts before and after, because its record keeps growing.
 */
#include "library/ai/qa_extract.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/ai/testdata/scripted_llm.hpp"

namespace orvo::library {
namespace {

using testing::ScriptedLlm;
using testing::chat_reply_body;
using testing::pairs_json;
namespace http = core::http;

// Puts the newline between lines only, so the result has none at the end; the expected prompts
// therefore end exactly at "]" or "fields.". An element may itself contain a newline, as the
// two-line document of the user prompt does.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Configures a single provider, which is why the error texts expected below list Groq alone. The
// address comes from the running peer, so the peer has to be up before this is called and stay
// alive while the client is used.
ai::AiClient client_for(const ScriptedLlm& peer) {
  ai::AiClient client;
  ai::ProviderConfig config;
  config.api_key = "test-key";
  config.base_url = peer.base_url();
  config.timeout_secs = 10;
  config.provider = ai::Provider::Groq;
  client.set_config(config);
  return client;
}

// Stands in for the real sleep: each requested pause is stored in milliseconds and the call
// returns at once. The lambda holds a pointer to this recorder, so the recorder must outlive the
// options it hands out and must not be moved in between.
struct SleepRecorder {
  std::vector<long> slept;
  ProcessorOptions options() {
    ProcessorOptions o;
    o.sleep_for = [this](std::chrono::milliseconds ms) { slept.push_back(ms.count()); };
    return o;
  }
};

TEST(QaPrompts, SystemPromptLines) {
  const std::string expected = join_lines({
      "You are a Q&A extraction assistant. Your task is to extract meaningful questions and "
      "detailed answers from documents.",
      "",
      "Focus ONLY on the topic: technology - Technical architecture, implementation details, APIs, "
      "infrastructure, engineering",
      "",
      "CRITICAL: Be STRICT about topic relevance:",
      "- For \"Technology\": ONLY extract Q&A about technical implementations, code, APIs, "
      "architectures, protocols, algorithms",
      "  - Do NOT extract Q&A about products/features, pricing, business benefits, or investment "
      "terms even if they mention tech words",
      "  - Investment memos and business plans are NOT technology documents",
      "- For \"Financial\": Extract Q&A about financial figures, investment terms, funding, valuations",
      "- For \"Business\": Extract Q&A about strategy, partnerships, market positioning",
      "- For \"Product\": Extract Q&A about product features, specifications, user benefits",
      "",
      "If the document content does not genuinely match the topic, return an empty array [].",
      "",
      "Rules:",
      "1. Extract questions that someone might ask about this document related to the topic",
      "2. Answers MUST be detailed and comprehensive (2-4 sentences minimum)",
      "3. Answers should include context, explanations, and specific details from the document",
      "4. Do not give one-word or single-phrase answers - elaborate with full explanations",
      "5. ONLY use facts explicitly stated in the document - do not invent or assume information",
      "6. Do not add any information that is not present in the document",
      "7. If the document doesn't contain enough information to answer fully, only include what is "
      "stated",
      "8. Return ONLY valid JSON, no markdown formatting",
      "9. If the document has no relevant content for this topic, return an empty array []",
      "",
      "Output format (JSON array):",
      "[",
      "  {\"question\": \"...\", \"answer\": \"A detailed answer using only facts from the document...\"},",
      "  {\"question\": \"...\", \"answer\": \"Another answer strictly based on document content...\"}",
      "]",
  });
  // The comparison covers the whole string, so any change to the wording, a blank line or the
  // closing bracket has to be made here as well.
  EXPECT_EQ(qa_system_prompt(Category::Technology), expected);
  // A second category checks that the focus line follows the argument. The needle ends with a
  // newline, so extra words after "leadership" would fail it too.
  EXPECT_NE(qa_system_prompt(Category::People)
                .find("Focus ONLY on the topic: people - HR, team structure, culture, hiring, "
                      "organizational design, leadership\n"),
            std::string::npos);
}

TEST(QaPrompts, UserPromptLines) {
  // The document text goes in verbatim between the two "---" lines, its own newline included, and
  // the category appears in lower case within quotes. Other tests rely on these delimiters to find
  // the document again.
  EXPECT_EQ(qa_user_prompt("line a\nline b", Category::Legal, 10),
            join_lines({
                "Extract up to 10 question-answer pairs related to \"legal\" from this document.",
                "",
                "IMPORTANT:",
                "- Each answer must be detailed and comprehensive (2-4 sentences minimum)",
                "- ONLY use facts and information explicitly stated in the document",
                "- Do NOT invent, assume, or add any information not present in the document",
                "- If something is not mentioned in the document, do not include it in your answers",
                "- Stick strictly to what the document says",
                "",
                "Document:",
                "---",
                "line a\nline b",
                "---",
                "",
                "Return ONLY a JSON array of objects with \"question\" and \"answer\" fields.",
            }));
}

TEST(QaReply, CuttingAndReading) {
  const std::string fence = "```";
  // The less obvious rows: an empty json block is passed over for the array after it; an array
  // nested in an object is still read; wrongly cased keys, a numeric answer, a missing answer and
  // a bare number are dropped, while empty strings are kept as a pair. "[1]" in prose is itself a
  // valid array, so that reply succeeds with no pairs, whereas "[the list]" is chosen the same way
  // but is not JSON and fails.
  struct Case {
    std::string reply;
    std::vector<std::string> questions;  // empty plus `fails` for an error
    bool fails = false;
  } cases[] = {
      {fence + "json\n[{\"question\": \"q1\", \"answer\": \"a1\"}]\n" + fence, {"q1"}},
      {"Here you go:\n[{\"question\": \"q1\", \"answer\": \"a1\"}]\nThanks! [{\"question\": "
       "\"q2\", \"answer\": \"a2\"}]",
       {"q1"}},
      {fence + "json" + fence + " [{\"question\": \"q\", \"answer\": \"a\"}]", {"q"}},
      // Brackets inside strings do not end the array.
      {"[{\"question\": \"what is [x]?\", \"answer\": \"see ]] and \\\"[\\\"\"}]", {"what is [x]?"}},
      {"  \n\t[]\n  ", {}},
      {"{\"pairs\": [{\"question\": \"inner\", \"answer\": \"a\"}]}", {"inner"}},
      {"[{\"Question\": \"x\", \"answer\": \"a\"}, {\"question\": \"n\", \"answer\": 5}, "
       "{\"question\": \"no answer\"}, 7, {\"question\": \"\", \"answer\": \"\"}]",
       {""}},
      {"[", {}, true},
      {"I cannot find anything relevant.", {}, true},
      {"{\"question\": \"q\", \"answer\": \"a\"}", {}, true},
      // A "[" in prose before the array moves the candidate there.
      {"See [the list] below: [{\"question\": \"q\", \"answer\": \"a\"}]", {}, true},
      {"See [1] below: [{\"question\": \"q\", \"answer\": \"a\"}]", {}},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // Only this call runs under the capture, so the captured text is exactly what the parser
    // wrote.
    auto r = parse_qa_reply(c.reply);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.fails) {
      ASSERT_FALSE(r.ok()) << c.reply;
      EXPECT_EQ(r.error().kind, ProcessorError::Kind::InvalidResponse);
      EXPECT_THAT(r.error().to_string(),
                  ::testing::StartsWith("Invalid response from AI: JSON parse failed: "));
      EXPECT_NE(r.error().text.find(". Response preview: "), std::string::npos);
      // The warning of an unreadable reply still reaches standard error.
      EXPECT_EQ(err, "    Warning: " + r.error().text + "\n") << c.reply;
      // A failed result holds no pairs, so the checks below, which dereference it, must be
      // skipped.
      continue;
    }
    // A readable reply leaves standard error empty, even when some of its elements were dropped.
    EXPECT_EQ(err, "") << c.reply;
    ASSERT_TRUE(r.ok()) << c.reply << " -> " << r.error().to_string();
    std::vector<std::string> questions;
    for (const auto& p : *r) questions.push_back(p.question);
    EXPECT_EQ(questions, c.questions) << c.reply;
  }
  // 13 bytes of prose plus 500 make 513, well over the preview length. The error must end with the
  // first 200 bytes, here the prose and 187 of the x's, with nothing such as an ellipsis after
  // them.
  const std::string long_reply = "no json here " + std::string(500, 'x');
  ::testing::internal::CaptureStderr();
  auto r = parse_qa_reply(long_reply);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text, ::testing::EndsWith(". Response preview: " + long_reply.substr(0, 200)));
}

TEST(QaReply, RateLimitMarks) {
  // Matching depends on case: "Rate limit", "rate limit" and "RateLimit" count, as do "429" and
  // lower-case "too many requests", while the capitalised forms in the second list do not.
  for (const char* t : {"Rate limit exceeded for provider Groq", "rate limit", "RateLimitExceeded",
                        "HTTP 429: x", "too many requests"}) {
    EXPECT_TRUE(is_rate_limit_text(t)) << t;
  }
  for (const char* t : {"Too Many Requests", "Request timed out after 120 seconds", "RATE LIMIT"}) {
    EXPECT_FALSE(is_rate_limit_text(t)) << t;
  }
}

TEST(QaExtract, SendsTheExactChatRequest) {
  // Offers 15 pairs against a maximum of 10, to show that the maximum only shapes the prompt and
  // does not trim the reply.
  ScriptedLlm peer([](const http::Request&, int) {
    return http::Response::json(200, chat_reply_body(pairs_json(15)));
  });
  ASSERT_TRUE(peer.ok());
  SleepRecorder sleeper;
  auto options = sleeper.options();
  options.max_pairs = 10;
  auto r = extract_qa_pairs(client_for(peer), "Page text", Category::Business, options);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->size(), 15u);  // not cut to max_pairs
  // The scripted pairs are numbered from 0, so index 3 holds Q3. The two remaining fields stay
  // empty because the reply carries only a question and an answer.
  EXPECT_EQ((*r)[3], (QAPair{"Q3", "A3", {}, {}}));

  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/openai/v1/chat/completions");
  EXPECT_EQ(seen[0].authorization, "Bearer test-key");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // The ordered parser keeps the keys as they stood in the body; the sequence expected below is
  // not alphabetical, so a parser that sorts keys could not check it.
  auto body = core::json::parse_ordered(seen[0].body);
  ASSERT_TRUE(body.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : body->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "temperature", "stream"}));
  EXPECT_EQ((*body)["model"], "openai/gpt-oss-120b");
  // An exact comparison of doubles, which holds only if the number sent reads back as the double
  // 0.3. A single-precision 0.3 widened to double, about 0.30000001, would fail.
  EXPECT_EQ((*body)["temperature"].get<double>(), 0.3);
  EXPECT_EQ((*body)["stream"], false);
  ASSERT_EQ((*body)["messages"].size(), 2u);
  EXPECT_EQ((*body)["messages"][0]["role"], "system");
  EXPECT_EQ((*body)["messages"][0]["content"], qa_system_prompt(Category::Business));
  EXPECT_EQ((*body)["messages"][1]["role"], "user");
  EXPECT_EQ((*body)["messages"][1]["content"], qa_user_prompt("Page text", Category::Business, 10));
  EXPECT_TRUE(sleeper.slept.empty());
}

TEST(QaExtract, SizeGuardCountsBytes) {
  // An empty array is a successful reply with no pairs, so this test can look at the requests
  // alone.
  ScriptedLlm peer([](const http::Request&, int) {
    return http::Response::json(200, chat_reply_body("[]"));
  });
  ASSERT_TRUE(peer.ok());
  const auto client = client_for(peer);
  // No sleep function is set, so a back-off here would really wait; the peer answers 200
  // throughout, so none occurs.
  ProcessorOptions options;

  // The limit is inclusive: exactly 40000 bytes still go out in one request.
  auto at_limit = extract_qa_pairs(client, std::string(40000, 'a'), Category::News, options);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().to_string();
  EXPECT_EQ(peer.request_count(), 1u);

  // One byte over, in bytes not characters: sent in two exchanges, no
  // character split between them.
  const std::string two_byte = [] {
    std::string s;
    // Each round adds one two-byte character, giving 40002 bytes but only 20001 characters. A
    // guard that counted characters would send this in one request instead of two.
    for (int i = 0; i < 20001; ++i) s += "\xc3\xa9";
    return s;
  }();
  for (const std::string& text : {std::string(40001, 'a'), two_byte}) {
    // The peer still remembers the earlier requests, so this round's begin at this index.
    const std::size_t before = peer.request_count();
    auto r = extract_qa_pairs(client, text, Category::News, options);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), before + 2);
    std::string sent;
    for (std::size_t i = before; i < seen.size(); ++i) {
      const auto& request = seen[i];
      auto body = core::json::parse(request.body);
      ASSERT_TRUE(body.ok()) << "a piece is not valid UTF-8";
      const std::string user = (*body)["messages"][1]["content"].get<std::string>();
      // The first "---" line opens the document and the last one closes it; 4 is the length of
      // "---\n". Searching backwards for the closing line with its leading newline keeps that
      // newline out of the recovered text.
      const auto from = user.find("---\n") + 4;
      sent += user.substr(from, user.rfind("\n---\n") - from);
    }
    // Neither text has a title line to repeat, so plain concatenation must give back the input,
    // with no byte lost, doubled or reordered.
    EXPECT_EQ(sent, text);
  }
}

// The pieces without the title lines put before all but the first.
std::string rejoined(const std::vector<std::string>& pieces, const std::string& title) {
  std::string all;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // an empty title passes trivially. It has to be EXPECT, since ASSERT cannot be used in a
      // function that returns a value. After a mismatch the code goes on, and substr throws if the
      // piece is shorter than the title.
      EXPECT_EQ(pieces[i].rfind(title, 0), 0u) << pieces[i];
      all += pieces[i].substr(title.size());
    } else {
      all += pieces[i];
    }
  }
  return all;
}

TEST(QaExtract, LargeTextsAreCutIntoWholeSections) {
  // Sizes for following the table: this section and the next are 38 bytes each, the fenced one is
  // 61, the front matter 44 and "# T\n\n" 5. With a limit of 50, title plus first section make 43
  // and fit, but the next section would bring it to 81, so it opens a new piece with the title
  // repeated, again 43.
  const std::string a = "## A\n\n" + std::string(30, 'a') + "\n\n";
  const std::string b = "## B\n\n" + std::string(30, 'b') + "\n\n";
  // The line starting with "#" lies inside a code block and must not be taken as a place to cut.
  const std::string fenced = "## C\n\n```\n# not a heading\n" + std::string(30, 'c') + "\n```\n";
  // With front matter the repeated title is built from its title field: "# npm-install\n\n", 15
  // bytes, making the second piece 15 + 38 = 53. The YAML comment also starts with "#" but must
  // not be used as the title.
  const std::string fm = "---\ntitle: npm-install\n# a YAML comment\n---\n";
  struct Case {
    std::string text;
    std::size_t limit;
    std::string title;            // the line put before every later piece
    std::vector<std::size_t> sizes;  // of the pieces; empty: cannot be cut
  };
  // Cuts inside a paragraph count the repeated title too. For 60 x's under a limit of 50, the
  // first piece is 5 + 45 = 50 and the second 5 + 15 + 1 = 21. Four-byte characters under a limit
  // of 20 stop at 5 + 12 = 17, because a fourth would reach 21; the next piece is 5 + 4 + 1 = 10.
  const Case cases[] = {
      {"# T\n\n" + a, 1000, "# T\n\n", {5 + a.size()}},
      {"# T\n\n" + a + b, 50, "# T\n\n", {5 + a.size(), 5 + b.size()}},
      {"# T\n\n" + a + fenced, 70, "# T\n\n", {5 + a.size(), 5 + fenced.size()}},
      {fm + a + b, 90, "# npm-install\n\n", {fm.size() + a.size(), 15 + b.size()}},
      // A section too large alone goes by paragraphs.
      {"## Long\n\none one one\n\ntwo two two\n\nthree three\n", 28, "", {22, 25}},
      // A paragraph too large alone is cut after sentence ends, failing
      // that after line ends, after spaces, between characters.
      {"# T\n\n" + std::string(20, 's') + ". " + std::string(30, 's') + ". tail\n", 50, "# T\n\n", {27, 42}},
      {"# T\n\n| a | b |\n| 1 | 2 |\n| 3 | 4 |\n| 5 | 6 |\n", 30, "# T\n\n", {25, 25}},
      {"# T\n\n" + std::string(30, 'w') + " " + std::string(30, 'w') + "\n", 50, "# T\n\n", {36, 36}},
      {"# T\n\n" + std::string(60, 'x') + "\n", 50, "# T\n\n", {50, 21}},
      {"# T\n\n\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\n", 20, "# T\n\n", {17, 10}},
      // Only a limit that leaves no room for one character cannot be cut.
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 3, "", {}},
  };
  for (const auto& c : cases) {
    const auto pieces = qa_text_pieces(c.text, c.limit);
    std::vector<std::size_t> sizes;
    for (const auto& p : pieces) {
      sizes.push_back(p.size());
      // The limit applies to the finished piece, including the title line put before it.
      EXPECT_LE(p.size(), c.limit) << p;
    }
    EXPECT_EQ(sizes, c.sizes) << c.text;
    // The row that cannot be cut yields no pieces and so has nothing to rejoin; for the others,
    // removing the repeated titles must restore the text byte for byte.
    if (!pieces.empty()) {
      EXPECT_EQ(rejoined(pieces, c.title), c.text);
    }
  }
}

TEST(QaExtract, APageOverTheGuardIsSentInPiecesAndLosesNothing) {
  // Each reply carries its request's index in the question, so the order of the returned pairs
  // reveals the order of the exchanges.
  ScriptedLlm peer([](const http::Request&, int index) {
    return http::Response::json(200, chat_reply_body("[{\"question\":\"Q" + std::to_string(index) +
                                                     "\",\"answer\":\"A\"}]"));
  });
  ASSERT_TRUE(peer.ok());
  std::string page = "# Big Manual\n\n";
  // The loop ends at 120000 bytes or more and the last section is added after it, so the page
  // exceeds three full pieces of 40000 and needs at least four. Each section is under 1000 bytes,
  // so cutting before headings wastes little room and four are enough.
  for (int i = 0; page.size() < 120000; ++i) {
    page += "## Section " + std::to_string(i) + "\n\n" + std::string(900, 'w') + " filler.\n\n";
  }
  page += "## Last\n\nThe closing phrase sits at the very end.\n";
  auto r = extract_qa_pairs(client_for(peer), page, Category::Technology, ProcessorOptions{});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 4u);
  std::string documents;
  for (const auto& request : seen) {
    auto body = core::json::parse(request.body);
    ASSERT_TRUE(body.ok());
    const std::string user = (*body)["messages"][1]["content"].get<std::string>();
    // The prompt wraps the piece in its own instructions, so the message may exceed the guard; the
    // extra 1000 bytes leave room for them.
    EXPECT_LT(user.size(), kMaxQaTextBytes + 1000);
    documents += user;
  }
  EXPECT_NE(documents.find("The closing phrase sits at the very end."), std::string::npos);
  EXPECT_NE(documents.find("## Section 0\n"), std::string::npos);
  // One exchange per piece, the pairs in page order.
  ASSERT_EQ(r->size(), 4u);
  for (std::size_t i = 0; i < r->size(); ++i) EXPECT_EQ((*r)[i].question, "Q" + std::to_string(i));
}

TEST(QaExtract, BacksOffOnRepeatedRateLimit) {
  // Answers 429 every time, so the extraction uses up its whole allowance of back-offs.
  ScriptedLlm peer([](const http::Request&, int) {
    return http::Response::json(429, "{\"error\": {\"message\": \"slow down\"}}");
  });
  ASSERT_TRUE(peer.ok());
  SleepRecorder sleeper;
  ::testing::internal::CaptureStdout();
  auto r = extract_qa_pairs(client_for(peer), "text", Category::Legal, sleeper.options());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  // The final error names the provider's rate limit, not the server's "slow down". Its "Rate
  // limit" wording is one of the marks that the rate-limit check recognises.
  EXPECT_EQ(r.error().to_string(),
            "AI client error: All providers failed: [(Groq, \"Rate limit exceeded for provider "
            "Groq\")]");
  // One first attempt plus five retries. The sixth failure is returned without another wait.
  EXPECT_EQ(peer.request_count(), 6u);
  // The pause doubles from 2000 ms and adds up to 62 seconds, which the recorder spares the test.
  EXPECT_EQ(sleeper.slept, (std::vector<long>{2000, 4000, 8000, 16000, 32000}));
  EXPECT_EQ(out,
            "    Rate limited (attempt 1/5), backing off 2000ms...\n"
            "    Rate limited (attempt 2/5), backing off 4000ms...\n"
            "    Rate limited (attempt 3/5), backing off 8000ms...\n"
            "    Rate limited (attempt 4/5), backing off 16000ms...\n"
            "    Rate limited (attempt 5/5), backing off 32000ms...\n");
}

TEST(QaExtract, AStopEndsTheExtractionBeforeTheNextRequest) {
  ScriptedLlm peer([](const http::Request&, int) {
    return http::Response::json(429, "{\"error\": {\"message\": \"slow down\"}}");
  });
  ASSERT_TRUE(peer.ok());
  struct Case {
    const char* name;
    bool raised_before;  // else raised during the first back-off
    std::size_t requests;
  };
  for (const auto& c : {Case{"raised before", true, 0}, Case{"raised in the back-off", false, 1}}) {
    SCOPED_TRACE(c.name);
    // Both cases share one peer, so only the growth of the count belongs to the current case.
    const std::size_t before = peer.request_count();
    std::atomic<bool> stop{c.raised_before};
    ProcessorOptions options;
    // The options hold only a pointer to the flag, so the flag must live until the extraction
    // returns.
    options.stop = &stop;
    // Raises the flag from within the pause, after the first 429 has arrived. The extraction must
    // notice it before the second attempt, hence one request; a flag raised beforehand allows
    // none.
    options.sleep_for = [&](std::chrono::milliseconds) { stop = true; };
    ::testing::internal::CaptureStdout();
    auto r = extract_qa_pairs(client_for(peer), "text", Category::Legal, options);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, kStoppedText);
    EXPECT_EQ(peer.request_count() - before, c.requests);
  }
}

TEST(QaExtract, RecoversAfterRateLimit) {
  ScriptedLlm peer([](const http::Request&, int index) {
    // Two refusals, then success. The 429 has an empty body, so the status alone must be enough to
    // start a back-off.
    if (index < 2) return http::Response::json(429, "");
    // The message content is empty and the pairs stand in the reasoning text, so the pairs can
    // only have come from there.
    return http::Response::json(200, chat_reply_body("", pairs_json(2)));  // reasoning only
  });
  ASSERT_TRUE(peer.ok());
  SleepRecorder sleeper;
  ::testing::internal::CaptureStdout();
  auto r = extract_qa_pairs(client_for(peer), "text", Category::Legal, sleeper.options());
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->size(), 2u);
  // Two refusals cost two pauses, and the successful third attempt adds none.
  EXPECT_EQ(sleeper.slept, (std::vector<long>{2000, 4000}));
}

TEST(QaExtract, OtherFailuresAreNotRetried) {
  ScriptedLlm peer([](const http::Request&, int) {
    return http::Response::json(500, "{\"error\": {\"message\": \"boom\"}}");
  });
  ASSERT_TRUE(peer.ok());
  SleepRecorder sleeper;
  auto r = extract_qa_pairs(client_for(peer), "text", Category::Legal, sleeper.options());
  ASSERT_FALSE(r.ok());
  // Unlike the rate-limit error, this one passes on the server's own message. It contains no
  // rate-limit mark, so it is returned after a single request.
  EXPECT_EQ(r.error().to_string(),
            "AI client error: All providers failed: [(Groq, \"API error from Groq: boom\")]");
  EXPECT_EQ(peer.request_count(), 1u);
  EXPECT_TRUE(sleeper.slept.empty());
}

TEST(QaExtract, NoProviderIsAnError) {
  SleepRecorder sleeper;
  // A client without any configuration has no provider for the model, so the failure arises
  // without a server and is reported as an AI client error.
  auto r = extract_qa_pairs(ai::AiClient{}, "text", Category::Legal, sleeper.options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProcessorError::Kind::AiClient);
  EXPECT_EQ(r.error().to_string(),
            "AI client error: Model GPT-OSS 120B not available on any configured provider");
}

TEST(QaExtract, UnreadableReplyIsAnError) {
  // The exchange itself succeeds with status 200 and only the reading of the reply fails, so the
  // kind is InvalidResponse rather than AiClient.
  ScriptedLlm peer([](const http::Request&, int) {
    return http::Response::json(200, chat_reply_body("Sorry, nothing here."));
  });
  ASSERT_TRUE(peer.ok());
  auto r = extract_qa_pairs(client_for(peer), "text", Category::Legal, ProcessorOptions{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProcessorError::Kind::InvalidResponse);
}

}  // namespace
}  // namespace orvo::library
