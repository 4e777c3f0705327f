// The logger's writer thread: settings, the channel it drains, its cache of
// open files, buffered appending, flushing and size-based rotation.
//
// A Logger owns one bounded channel of LogEntry items and one thread named
// "orvo-logger" that alone creates directories and opens, writes, flushes,
// renames and deletes log files. Files are written through a buffer per open
// file; the buffers are written out when full, at most flush_interval_ms after
// a line entered them, on flush() and when the logger stops, so no accepted
// line is lost at an orderly exit. Lines reach a file in the order send()
// handed them over, across threads too.
//
// Thread safety: send(), flush() and stop() may be called from any thread at
// once; the writer state is touched by the writer thread only. In a child
// made by fork() without exec, which has no writer thread, send() drops the
// entry and flush() and stop() return at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/base/result.hpp"
#include "core/fs/atomic_write.hpp"

namespace orvo::core {

struct LoggerConfig {
  std::filesystem::path log_dir;            // root of all log files
  std::uint64_t channel_capacity = 100000;  // entries the channel holds
  std::uint64_t flush_interval_ms = 100;    // longest time a line waits in a buffer
  std::uint64_t write_buffer_bytes = 262144;
  std::uint64_t max_open_files = 128;
  std::uint64_t max_file_bytes = 268435456;  // size at which a file is rotated
  std::uint64_t max_backups = 8;             // rotated generations kept
  // Stack of the writer thread; 0 is the platform's default.
  std::uint64_t writer_stack_bytes = 0;
  // The clock that dates the files, in Unix seconds; the system clock when
  // null. Tests pin it, so a run that crosses midnight still writes one file.
  std::int64_t (*clock_secs)() = nullptr;
};

// <home>/orvo/var/logs, home being HOME when set and not empty, else the
// password database's home of the current user when not empty, else "/tmp".
LoggerConfig logger_config_default();
std::filesystem::path logger_home_dir();

struct LoggerError {
  enum class Kind { InvalidSrc, SrcTooDeep, Io };
  Kind kind = Kind::Io;
  std::string src;         // InvalidSrc, SrcTooDeep
  std::uint64_t parts = 0;  // SrcTooDeep
  IoError io;              // Io
  // InvalidSrc { src: "a..b" }, SrcTooDeep { src: .., parts: 4 }, Io(..).
  std::string to_string() const;
};

// One item of the channel: the file and the complete line, line feed included.
struct LogEntry {
  std::string path;
  std::string line;
};

// "<path>.<n>": generation n of a rotated log file (1 newest).
std::string rotated_log_path(std::string_view path, std::uint64_t generation);

class Logger {
 public:
  ~Logger();  // stop()
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const LoggerConfig& config() const { return config_; }

  enum class SendMode { Wait, DropWhenFull };
  // Hands one entry over; false when it was dropped (writer stopped, or the
  // channel full under DropWhenFull).
  bool send(LogEntry entry, SendMode mode) const;
  // Returns once every entry sent before the call is written to its file.
  void flush() const;
  // Drains, flushes, closes the files and joins the thread; idempotent.
  void stop();

  struct Impl;

 private:
  friend Result<std::unique_ptr<Logger>, LoggerError> logger_start(LoggerConfig config);
  explicit Logger(LoggerConfig config);
  LoggerConfig config_;
  std::unique_ptr<Impl> impl_;
};

// Creates the channel and starts the writer thread; Io when the thread
// cannot be started.
Result<std::unique_ptr<Logger>, LoggerError> logger_start(LoggerConfig config);

}  // namespace orvo::core
