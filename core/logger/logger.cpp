/*
 * Turns a record into a file path and one tab-separated line and hands both to a Logger's channel;
 * the files themselves are left to the writer. The record's source gives the directory and the
 * current UTC day the file name, and a per-thread cache saves rebuilding them. One process-wide
 * Logger is started on the first record that needs it, published through an atomic pointer and
 * kept for good, so that threads still logging at exit find a live object. console_log sits on
 * top: it prints first, then files the same message.
 */
#include "core/logger/logger.hpp"

#include "core/logger/console.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/env/env.hpp"
#include "core/time/now.hpp"

namespace orvo::core {

namespace {

// Unicode White_Space as UTF-8 byte sequences; tags are cleaned byte-wise so
// that invalid UTF-8 in a tag passes through untouched.
std::size_t white_space_len(std::string_view s, std::size_t i) {
  // Reads without a bounds check, so each test below looks at `left` before it touches a later
  // byte.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20) return 1;
  const std::size_t left = s.size() - i;
  if (c == 0xc2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (left < 3) return 0;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

void append_tag(std::string& out, std::string_view tag) {
  for (std::size_t i = 0; i < tag.size();) {
    if (tag[i] == ',') {
      ++i;
      continue;
    }
    if (std::size_t n = white_space_len(tag, i)) {
      i += n;
      continue;
    }
    out.push_back(tag[i]);
    ++i;
  }
}

void append_message(std::string& out, std::string_view msg) {
  std::size_t run = 0;  // start of the bytes copied unchanged
  for (std::size_t i = 0; i < msg.size(); ++i) {
    const char c = msg[i];
    if (c != '\t' && c != '\n' && c != '\r') continue;
    out.append(msg.substr(run, i - run));
    if (c == '\t') {
      out.push_back(' ');
    } else {
      out.append("[BR]");
      // A carriage return takes the line feed after it along, so "\r\r\n\n" gives three breaks:
      // one for the first byte, one for the pair, one for the last.
      if (c == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n') ++i;
    }
    run = i + 1;
  }
  out.append(msg.substr(run));
}

// Digits are made from the last to the first, filling the buffer from its end; the largest 64-bit
// value needs 20 of its 24 bytes. The do loop makes zero come out as "0".
void append_decimal(std::string& out, std::uint64_t v) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, end);
}

std::int64_t clock_secs() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

LoggerError source_error(LoggerError::Kind kind, std::string_view src, std::uint64_t parts = 0) {
  LoggerError e;
  e.kind = kind;
  e.src = std::string(src);
  e.parts = parts;
  return e;
}

}  // namespace

std::string log_file_name(std::int64_t unix_secs) {
  // 1731542400 / 86400 is day 20041, 14 November, so "11-14.log". The name has no year: the same
  // date a year later gives the same file.
  const std::int64_t days = unix_secs < 0 ? 0 : unix_secs / 86400;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  const unsigned m = static_cast<unsigned>(ymd.month());
  const unsigned d = static_cast<unsigned>(ymd.day());
  std::string name = "00-00.log";
  name[0] = static_cast<char>('0' + m / 10);
  name[1] = static_cast<char>('0' + m % 10);
  name[3] = static_cast<char>('0' + d / 10);
  name[4] = static_cast<char>('0' + d % 10);
  return name;
}

Result<std::string, LoggerError> log_source_dir(std::string_view log_dir, std::string_view src) {
  if (src.empty()) return Err{source_error(LoggerError::Kind::InvalidSrc, src)};
  std::uint64_t parts = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dot = src.find('.', start);
    const std::string_view part =
        src.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Dots only separate, so ".." in a source shows up as empty parts and is refused here, and a
    // separator inside a part cannot add a level of its own.
    if (part.empty() || part.find('/') != std::string_view::npos ||
        part.find('\\') != std::string_view::npos) {
      return Err{source_error(LoggerError::Kind::InvalidSrc, src)};
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Tested after the loop has seen every part, so "a.b.c.d.." is reported as invalid and not as
  // too deep.
  if (parts > 3) return Err{source_error(LoggerError::Kind::SrcTooDeep, src, parts)};

  std::string dir;
  dir.reserve(log_dir.size() + src.size() + 1);
  dir.append(log_dir);
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  for (char c : src) dir.push_back(c == '.' ? '/' : c);
  return dir;
}

std::string format_log_line(const LogRecord& r, std::uint32_t now) {
  std::string line;
  line.reserve(r.message.size() + 40);
  append_decimal(line, r.timestamp != 0 ? r.timestamp : now);
  line.push_back('\t');
  append_decimal(line, r.context_id);
  line.push_back('\t');
  append_decimal(line, static_cast<std::uint8_t>(r.level));
  line.push_back('\t');
  // The dash stands for no tags at all; tags that clean to nothing leave their place empty, so ""
  // and "x" give ",x".
  if (r.tags.empty()) {
    line.push_back('-');
  } else {
    for (std::size_t i = 0; i < r.tags.size(); ++i) {
      if (i != 0) line.push_back(',');
      append_tag(line, r.tags[i]);
    }
  }
  line.push_back('\t');
  append_message(line, r.message);
  line.push_back('\n');
  return line;
}

namespace {

// The last path each thread built: most records of a thread name the same
// source on the same day, and the path is then copied instead of rebuilt.
struct PathCache {
  std::string log_dir;
  std::string src;
  // Days counted by logger_log are never negative, so a fresh cache matches nothing.
  std::int64_t day = -1;
  std::string path;
};

}  // namespace

void logger_log(const Logger& logger, LogRecord record) {
  // The file's date is this call's own clock reading, whatever the record's
  // timestamp says.
  const auto pinned = logger.config().clock_secs;
  const std::int64_t now = pinned != nullptr ? pinned() : clock_secs();
  const std::int64_t day = now < 0 ? 0 : now / 86400;
  const std::string& log_dir = logger.config().log_dir.native();
  thread_local PathCache cache;
  LogEntry entry;
  // log_dir is compared too because one thread may use several Loggers and they all share its
  // cache.
  if (cache.day == day && cache.src == record.src && cache.log_dir == log_dir) {
    entry.path = cache.path;
  } else {
    auto dir = log_source_dir(log_dir, record.src);
    // Leaves the cache as it was, so a bad source does not cost the thread its last good path.
    if (!dir.ok()) return;
    const std::string name = log_file_name(now);
    entry.path.reserve(dir->size() + 1 + name.size());
    entry.path.append(*dir).append("/").append(name);
    cache.log_dir = log_dir;
    cache.src = record.src;
    cache.day = day;
    cache.path = entry.path;
  }
  // The clock is read only when the record has no time of its own; the 0 passed otherwise is never
  // used.
  entry.line = format_log_line(record, record.timestamp != 0 ? 0 : now_unix_secs());
  logger.send(std::move(entry), record.level == LogLevel::Debug ? Logger::SendMode::DropWhenFull
                                                                : Logger::SendMode::Wait);
}

// --- the process-wide logger --------------------------------------------------

namespace {

// Goes from null to a Logger once and never back; the release store pairs with the acquire loads,
// so whoever sees the pointer sees the finished object.
std::atomic<Logger*> g_logger{nullptr};
std::mutex g_init_mu;
bool g_failure_reported = false;
std::chrono::steady_clock::time_point g_last_failed_start{};

}  // namespace

bool logging_init(const LoggerConfig& config) {
  if (g_logger.load(std::memory_order_acquire) != nullptr) return true;
  std::lock_guard lk(g_init_mu);
  // Another thread may have started the logger while this one waited for the lock.
  if (g_logger.load(std::memory_order_relaxed) != nullptr) return true;
  // A thread that cannot be started now is retried, but not on every record.
  const auto now = std::chrono::steady_clock::now();
  if (g_failure_reported && now - g_last_failed_start < std::chrono::seconds(1)) return false;

  auto started = logger_start(config);
  if (!started.ok()) {
    g_last_failed_start = now;
    if (!g_failure_reported) {
      g_failure_reported = true;
      const std::string msg = "orvo-logger: failed to initialise orvolib_core logger for orvo_books: " +
                              started.error().to_string() + "\n";
      std::fwrite(msg.data(), 1, msg.size(), stderr);
    }
    return false;
  }
  // Kept for the life of the process; stopped (drained and flushed) at exit.
  g_logger.store(std::move(started).value().release(), std::memory_order_release);
  // A static initialiser runs once, so the exit handler is registered a single time.
  static const bool registered = (std::atexit(logger_shutdown), true);
  (void)registered;
  return true;
}

bool logging_init() {
  // Looked at first so that a running logger costs each record one load and no default
  // configuration.
  if (g_logger.load(std::memory_order_acquire) != nullptr) return true;
  return logging_init(logger_config_default());
}

void logger_log(LogRecord record) {
  if (!logging_init()) return;
  logger_log(*g_logger.load(std::memory_order_acquire), std::move(record));
}

void logger_flush() {
  if (Logger* l = g_logger.load(std::memory_order_acquire)) l->flush();
}

void logger_shutdown() {
  // The pointer stays set: later records reach a stopped Logger, which drops them.
  if (Logger* l = g_logger.load(std::memory_order_acquire)) l->stop();
}

namespace {
// -1 until the environment has been read.
std::atomic<int> g_debug{-1};

bool debug_from_env() {
  const auto v = env_get("ORVO_LOG");
  if (!v || v->size() != 5) return false;
  std::string lowered;
  for (char c : *v) lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return lowered == "debug";
}
}  // namespace

bool debug_enabled() {
  int on = g_debug.load(std::memory_order_relaxed);
  if (on < 0) {
    int fresh = debug_from_env() ? 1 : 0;
    // A concurrent set_debug_logging wins over the environment.
    if (!g_debug.compare_exchange_strong(on, fresh)) return on == 1;
    // A failed exchange has loaded the other thread's value into `on`; a successful one leaves -1
    // there.
    on = fresh;
  }
  return on == 1;
}

bool set_debug_logging(bool on) {
  const int was = g_debug.exchange(on ? 1 : 0);
  // -1 means nobody has asked yet, so the former state is what the environment would have given.
  return was < 0 ? debug_from_env() : was == 1;
}

void console_log(std::string_view source, LogLevel level, std::string_view message) {
  if (level == LogLevel::Debug && !debug_enabled()) return;
  std::string line;
  line.reserve(message.size() + 8);
  ConsoleStream out = ConsoleStream::Out;
  switch (level) {
    case LogLevel::Debug: line = "DEBUG: "; break;
    case LogLevel::Info: break;
    case LogLevel::Warn: line = "WARN: "; out = ConsoleStream::Err; break;
    case LogLevel::Error: line = "ERROR: "; out = ConsoleStream::Err; break;
  }
  line.append(message);
  line.push_back('\n');
  console_write(out, line);

  LogRecord record;
  record.src = std::string(source);
  record.message = std::string(message);
  record.timestamp = now_unix_secs();
  record.level = level;
  logger_log(std::move(record));
}

}  // namespace orvo::core
