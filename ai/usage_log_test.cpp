/*
 * Runs the usage log against in-memory SQLite databases, both through real chat calls to a
 * ScriptedPeer and by calling log_ai_call directly. As logging returns nothing to its caller, the
 * tests judge it by its traces: the rows read back through rows(), the chat result left intact, or
 * the price table left unloaded.
 */
#include "ai/usage_log.hpp"

#include <sqlite3.h>

#include <thread>

#include <gtest/gtest.h>

#include "ai/chat.hpp"
#include "ai/pricing.hpp"
#include "ai/test_support.hpp"

namespace orvo::ai {
namespace {

using testing::ScriptedPeer;
using testing::chat_reply_json;
using namespace std::chrono_literals;

// The column names must match those in kInsertAiCallSql, or preparing the INSERT fails and no row
// appears. SQLite fills in id by itself.
constexpr const char* kSchema =
    "CREATE TABLE ai_calls (id INTEGER PRIMARY KEY, timestamp_ms INTEGER, model TEXT, provider TEXT, "
    "operation TEXT, prompt_tokens INTEGER, completion_tokens INTEGER, total_tokens INTEGER, cost_usd REAL, "
    "context_name TEXT, context_path TEXT, duration_ms INTEGER)";

// Every open of ":memory:" creates a separate, empty database, so tests do not see each other's
// rows. Without the table, each INSERT fails at prepare.
std::shared_ptr<UsageDb> memory_db(bool with_table) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  if (with_table) {
    EXPECT_EQ(sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  return std::make_shared<UsageDb>(db, true);
}

struct Row {
  std::int64_t timestamp_ms = 0;
  std::string model, provider, operation;
  std::int64_t prompt = 0, completion = 0, total = 0;
  double cost = 0;
  std::optional<std::string> context_name, context_path;
  // Starts at -1, a value elapsed_ms cannot return.
  std::int64_t duration_ms = -1;
};

// Reads the whole table in insertion order, under the same with_connection access that the writer
// uses. Result columns count from 0, while the writer's parameters count from 1.
std::vector<Row> rows(UsageDb& db) {
  return db.with_connection([](sqlite3* c) {
    std::vector<Row> out;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(c,
                       "SELECT timestamp_ms, model, provider, operation, prompt_tokens, completion_tokens, "
                       "total_tokens, cost_usd, context_name, context_path, duration_ms FROM ai_calls ORDER BY id",
                       -1, &s, nullptr);
    // The NULL check must come first: sqlite3_column_text returns a null pointer for NULL, which
    // std::string cannot take. The text is copied because the pointer is no longer valid after the
    // next step.
    auto text = [s](int i) -> std::optional<std::string> {
      if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)));
    };
    while (sqlite3_step(s) == SQLITE_ROW) {
      Row r;
      r.timestamp_ms = sqlite3_column_int64(s, 0);
      // Dereferenced without a check because log_ai_call binds text, never NULL, to these three
      // columns.
      r.model = *text(1);
      r.provider = *text(2);
      r.operation = *text(3);
      r.prompt = sqlite3_column_int64(s, 4);
      r.completion = sqlite3_column_int64(s, 5);
      r.total = sqlite3_column_int64(s, 6);
      r.cost = sqlite3_column_double(s, 7);
      r.context_name = text(8);
      r.context_path = text(9);
      r.duration_ms = sqlite3_column_int64(s, 10);
      out.push_back(r);
    }
    sqlite3_finalize(s);
    return out;
  });
}

// The last 43 characters are the VALUES clause with its eleven placeholders; the total length
// catches changes elsewhere, spaces included.
TEST(UsageLog, StatementText) {
  EXPECT_EQ(kInsertAiCallSql.size(), 285u);
  EXPECT_EQ(kInsertAiCallSql.substr(kInsertAiCallSql.size() - 43), "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
}

// Follows one chat call from the reply's token counts to the stored row. The peer waits 20 ms
// before answering, which gives the duration a lower bound.
TEST(UsageLog, AnsweredChatWritesOneRow) {
  ScriptedPeer peer({{200, chat_reply_json("hi", R"({"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500})"),
                      20ms, {}}});
  AiClient client;
  ProviderConfig c;
  c.api_key = "k";
  c.base_url = peer.base_url();
  c.provider = Provider::Groq;
  client.set_config(c);
  client.context_name = "books";
  client.usage_db = memory_db(true);

  // Cut to whole milliseconds just as the log's own timestamp is, so a row written within the same
  // millisecond still passes the comparison below.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(chat_default_model(client, {ChatMessage::user("hi")}).ok());
  auto got = rows(*client.usage_db);
  ASSERT_EQ(got.size(), 1u);
  const Row& r = got[0];
  EXPECT_GE(r.timestamp_ms, before);
  EXPECT_EQ(r.model, "llama3.3-70b");
  EXPECT_EQ(r.provider, "Groq");
  EXPECT_EQ(r.operation, "chat");
  EXPECT_EQ(r.prompt, 1000);
  EXPECT_EQ(r.completion, 500);
  EXPECT_EQ(r.total, 1500);
  EXPECT_DOUBLE_EQ(r.cost, 0.000985);
  EXPECT_EQ(r.context_name, "books");
  EXPECT_EQ(r.context_path, std::nullopt);  // NULL, not ""
  EXPECT_GE(r.duration_ms, 20);
}

// Covers the two ways a call can lack token usage. The chat row has nothing to price and costs 0;
// the transcription is priced from its audio length, where 120 seconds are 1/30 of an hour and the
// expected cost is about 0.0333.
TEST(UsageLog, ReplyWithoutUsageAndTranscriptionDurations) {
  AiClient client;
  client.usage_db = memory_db(true);
  log_ai_call(client, "llama3.3-70b", Provider::SambaNova, "chat", std::nullopt, 7, std::nullopt);
  log_ai_call(client, "Whisper Large V3 Turbo", Provider::Groq, "transcribe", std::nullopt, 9, 120.0);
  auto got = rows(*client.usage_db);
  ASSERT_EQ(got.size(), 2u);
  // The counts come from unsigned values, so a sum of 0 means that each is 0.
  EXPECT_EQ(got[0].prompt + got[0].completion + got[0].total, 0);
  EXPECT_EQ(got[0].cost, 0.0);
  EXPECT_EQ(got[0].duration_ms, 7);
  EXPECT_EQ(got[1].operation, "transcribe");
  EXPECT_DOUBLE_EQ(got[1].cost, 120.0 / 3600.0);
}

// The database has no ai_calls table, so logging fails inside the chat call, yet the reply must
// reach the caller unchanged.
TEST(UsageLog, MissingTableIsSilent) {
  ScriptedPeer peer({{200, chat_reply_json("still fine"), 0ms, {}}});
  AiClient client;
  ProviderConfig c;
  c.api_key = "k";
  c.base_url = peer.base_url();
  c.provider = Provider::OpenRouter;
  client.set_config(c);
  client.usage_db = memory_db(false);
  auto r = chat_default_model(client, {ChatMessage::user("hi")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(reply_text(r.value()), "still fine");
}

// Two clients hold the same UsageDb, so its lock is all that keeps their writes apart. A failed
// insert would go unreported, which leaves the count of 2 x 50 rows as the evidence that none was
// lost.
TEST(UsageLog, SharedConnectionFromTwoThreads) {
  auto db = memory_db(true);
  AiClient a, b;
  a.usage_db = db;
  b.usage_db = db;
  std::thread t1([&] {
    for (int i = 0; i < 50; ++i) log_ai_call(a, "kimi-k2", Provider::Groq, "chat", std::nullopt, 1, std::nullopt);
  });
  std::thread t2([&] {
    for (int i = 0; i < 50; ++i) log_ai_call(b, "kimi-k2", Provider::Groq, "chat", std::nullopt, 1, std::nullopt);
  });
  // Both threads must finish before counting, and before the clients they refer to are destroyed.
  t1.join();
  t2.join();
  EXPECT_EQ(rows(*db).size(), 100u);
}

// The child process passes its finding out through the exit code: 1 if logging loaded the price
// table, 0 if not. Real usage is supplied, so there would be tokens to price if the missing
// database did not stop the call first.
TEST(UsageLog, NoDatabaseMeansNoPricing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the table must start unloaded
  EXPECT_EXIT(
      {
        AiClient client;
        log_ai_call(client, "llama3.3-70b", Provider::Groq, "chat", Usage{1, 1, 2, std::nullopt}, 1, std::nullopt);
        std::exit(pricing_config_loaded() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvo::ai
