/*
 * Wraps SQLite connections and prepared statements in move-only owners that report errors as text.
 * A statement is prepared from an open connection, bound, stepped and read, then reset for another
 * round. It holds the raw connection handle without owning it, so statements must be destroyed
 * before their connection: `sqlite3_close` refuses while any are left.
 */
#include "peers/embedder/sqlite_db.hpp"

namespace orvo::peers {

using core::Err;

core::Result<SqliteDb, std::string> SqliteDb::open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // A failed open can still hand back a connection that needs closing. The message is copied
  // first, because its memory belongs to that connection; closing null does nothing.
  if (rc != SQLITE_OK) {
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Err{path + ": " + text};
  }
  // Waits up to 5000 ms for another connection's lock before giving up as busy.
  sqlite3_busy_timeout(db, 5000);
  return SqliteDb(db);
}

SqliteDb& SqliteDb::operator=(SqliteDb&& o) noexcept {
  if (this != &o) {
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

SqliteDb::~SqliteDb() {
  if (db_ != nullptr) sqlite3_close(db_);
}

std::string SqliteDb::last_error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "no database"; }

core::Result<void, std::string> SqliteDb::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg != nullptr ? msg : last_error();
    // SQLite allocated the message, so it must be released with `sqlite3_free`, after the copy.
    sqlite3_free(msg);
    return Err{text};
  }
  return {};
}

core::Result<SqliteStmt, std::string> SqliteStmt::prepare(const SqliteDb& db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // The length is passed, so `sql` needs no terminating zero.
  if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &st, nullptr) !=
      SQLITE_OK) {
    return Err{db.last_error()};
  }
  return SqliteStmt(st, db.handle());
}

SqliteStmt& SqliteStmt::operator=(SqliteStmt&& o) noexcept {
  if (this != &o) {
    if (st_ != nullptr) sqlite3_finalize(st_);
    st_ = std::exchange(o.st_, nullptr);
    db_ = o.db_;
  }
  return *this;
}

SqliteStmt::~SqliteStmt() {
  if (st_ != nullptr) sqlite3_finalize(st_);
}

SqliteStmt& SqliteStmt::bind(int pos, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before
  // `step`.
  sqlite3_bind_text(st_, pos, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}
SqliteStmt& SqliteStmt::bind(int pos, std::int64_t value) {
  sqlite3_bind_int64(st_, pos, value);
  return *this;
}
SqliteStmt& SqliteStmt::bind_blob(int pos, const void* data, std::size_t size) {
  sqlite3_bind_blob64(st_, pos, data, size, SQLITE_TRANSIENT);
  return *this;
}
SqliteStmt& SqliteStmt::bind_null(int pos) {
  sqlite3_bind_null(st_, pos);
  return *this;
}

core::Result<bool, std::string> SqliteStmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err{std::string(sqlite3_errmsg(db_))};
}

core::Result<void, std::string> SqliteStmt::run() {
  auto r = step();
  // `step` has already copied any error text, so resetting here cannot lose it.
  reset();
  if (!r.ok()) return Err{std::move(r).error()};
  return {};
}

void SqliteStmt::reset() {
  sqlite3_reset(st_);
  // `sqlite3_reset` keeps the bound values; clearing them makes unset parameters NULL next time.
  sqlite3_clear_bindings(st_);
}

std::string_view SqliteStmt::column_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  if (p == nullptr) return {};
  // The size is asked for after the text, since fetching it may convert the value. The view lasts
  // until the next step, reset or finalize.
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col))};
}

std::span<const unsigned char> SqliteStmt::column_blob(int col) const {
  const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st_, col));
  // A zero-length blob also comes back as null; `column_is_null` tells the two apart.
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col))};
}

std::int64_t SqliteStmt::column_int(int col) const { return sqlite3_column_int64(st_, col); }

// Ask before reading the column in another type, as a conversion makes the reported type
// meaningless.
bool SqliteStmt::column_is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

}  // namespace orvo::peers
