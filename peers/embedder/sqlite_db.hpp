// A thin RAII layer over SQLite for the embedder stand-in: one connection,
// prepared statements bound by position, errors as text.
//
// A connection and its statements are used by one thread at a time (the
// store serialises its writers).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.hpp"

namespace orvo::peers {

class SqliteDb {
 public:
  static core::Result<SqliteDb, std::string> open(const std::string& path);
  SqliteDb(SqliteDb&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  SqliteDb& operator=(SqliteDb&& o) noexcept;
  ~SqliteDb();

  core::Result<void, std::string> exec(const char* sql);
  sqlite3* handle() const { return db_; }
  std::string last_error() const;

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class SqliteStmt {
 public:
  static core::Result<SqliteStmt, std::string> prepare(const SqliteDb& db, std::string_view sql);
  SqliteStmt(SqliteStmt&& o) noexcept : st_(std::exchange(o.st_, nullptr)), db_(o.db_) {}
  SqliteStmt& operator=(SqliteStmt&& o) noexcept;
  ~SqliteStmt();

  // Positions count from 1, as in SQL.
  SqliteStmt& bind(int pos, std::string_view text);
  SqliteStmt& bind(int pos, std::int64_t value);
  SqliteStmt& bind_blob(int pos, const void* data, std::size_t size);
  SqliteStmt& bind_null(int pos);

  // True while a row is there; false when done; the error otherwise.
  core::Result<bool, std::string> step();
  // Runs a statement that returns no rows and resets it for the next use.
  core::Result<void, std::string> run();
  void reset();

  std::string_view column_text(int col) const;
  std::span<const unsigned char> column_blob(int col) const;
  std::int64_t column_int(int col) const;
  bool column_is_null(int col) const;

 private:
  SqliteStmt(sqlite3_stmt* st, sqlite3* db) : st_(st), db_(db) {}
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
};

}  // namespace orvo::peers
