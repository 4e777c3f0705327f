/*
 * Turns one answered AI call into one row of ai_calls. log_ai_call gathers the values into a
 * record, prices it, and only then enters the connection's callback, where the INSERT is prepared,
 * bound, stepped and finalised anew for each row. SQLite failures end there and leave no row.
 */
#include "ai/usage_log.hpp"

#include <sqlite3.h>

#include "ai/pricing.hpp"

namespace orvo::ai {

// The placeholders follow the column list and log_ai_call binds by these numbers, so a column
// added or moved here needs its bind changed too.
const std::string_view kInsertAiCallSql =
    "INSERT INTO ai_calls\n"
    "                    (timestamp_ms, model, provider, operation,\n"
    "                     prompt_tokens, completion_tokens, total_tokens, cost_usd,\n"
    "                     context_name, context_path, duration_ms)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";

namespace {

// A wall clock set before 1970 gives 0, not a negative timestamp.
std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// SQLITE_STATIC means SQLite keeps the pointer without copying, so the string must stay alive and
// unchanged until the statement is finalised.
void bind_text(sqlite3_stmt* s, int i, const std::string& t) {
  sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
}
void bind_opt_text(sqlite3_stmt* s, int i, const std::optional<std::string>& t) {
  if (t) bind_text(s, i, *t);
  else sqlite3_bind_null(s, i);
}

}  // namespace

// The cast truncates, so 1.9 ms counts as 1.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  if (end < start) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

void log_ai_call(const AiClient& client, std::string_view model, Provider provider,
                 std::string_view operation, const std::optional<Usage>& usage, std::int64_t duration_ms,
                 std::optional<double> audio_seconds) {
  // Leaving before call_cost keeps a client without a log from loading the price table.
  if (!client.usage_db) return;

  AiCallRecord rec;
  rec.model = std::string(model);
  rec.provider = std::string(provider_name(provider));
  rec.operation = std::string(operation);
  // Without usage the counts keep their default 0 and are stored as 0, not NULL.
  if (usage) {
    rec.prompt_tokens = usage->prompt_tokens;
    rec.completion_tokens = usage->completion_tokens;
    rec.total_tokens = usage->total_tokens;
  }
  // Priced before the lock: the first pricing may load the table.
  rec.cost_usd = call_cost(model, usage, audio_seconds);
  rec.context_name = client.context_name;
  rec.context_path = client.context_path;
  rec.duration_ms = duration_ms;
  // The time of logging, after the reply, not the start of the call.
  rec.timestamp_ms = now_ms();

  client.usage_db->with_connection([&rec](sqlite3* db) {
    if (db == nullptr) return;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, kInsertAiCallSql.data(), static_cast<int>(kInsertAiCallSql.size()), &stmt,
                           nullptr) != SQLITE_OK) {
      // After a failed prepare, for instance when the table is missing, stmt is null and
      // finalising it does nothing.
      sqlite3_finalize(stmt);
      return;
    }
    sqlite3_bind_int64(stmt, 1, rec.timestamp_ms);
    bind_text(stmt, 2, rec.model);
    bind_text(stmt, 3, rec.provider);
    bind_text(stmt, 4, rec.operation);
    sqlite3_bind_int64(stmt, 5, rec.prompt_tokens);
    sqlite3_bind_int64(stmt, 6, rec.completion_tokens);
    sqlite3_bind_int64(stmt, 7, rec.total_tokens);
    sqlite3_bind_double(stmt, 8, rec.cost_usd);
    bind_opt_text(stmt, 9, rec.context_name);
    bind_opt_text(stmt, 10, rec.context_path);
    sqlite3_bind_int64(stmt, 11, rec.duration_ms);
    // A failed or row-returning step is the log's own business: the call
    // being recorded has already succeeded.
    (void)sqlite3_step(stmt);
    sqlite3_finalize(stmt);
  });
}

}  // namespace orvo::ai
