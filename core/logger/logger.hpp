// The process-wide file logger's front end.
//
// Every part of the server reports twice: a plain line on the console and one
// LogRecord handed to the logger, which files it under
// <log_dir>/<source parts>/<MM>-<DD>.log as one tab-separated line. Producers
// only format the line and hand it to the writer thread (writer.hpp) through
// a bounded channel; they never touch a file and never learn whether the line
// was written.
//
// Thread safety: every function here may be called from any thread at any
// time. The process-wide logger is started once, on first use; a Logger made
// with logger_start may be shared by reference between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger/writer.hpp"

namespace orvo::core {

// The byte value is what the log line shows.
enum class LogLevel : std::uint8_t { Debug = 0, Info = 10, Warn = 30, Error = 254 };

struct LogRecord {
  std::string src;                // dotted source, e.g. "orvo_books.server"
  std::vector<std::string> tags;  // free labels; call sites pass none
  std::string message;
  std::uint32_t context_id = 0;
  std::uint32_t timestamp = 0;    // Unix seconds; 0 means now
  LogLevel level = LogLevel::Info;
};

// Makes sure the process-wide logger runs, started with logger_config_default()
// on the first call. Gives false when the writer thread cannot be started:
// that is reported once on standard error, records are dropped meanwhile and a
// later call tries again (at most once a second), so console output and the
// caller go on unharmed.
bool logging_init();
// As above, but the first start uses `config` (tests point log_dir at a
// temporary directory). Has no effect on an already running logger.
bool logging_init(const LoggerConfig& config);

// Hands one record to the process-wide logger (started if needed). Records
// with an invalid source are dropped; Debug records are dropped when the
// channel is full, other levels wait for room.
void logger_log(LogRecord record);
// The same on a given logger.
void logger_log(const Logger& logger, LogRecord record);

// Writes out everything handed to the process-wide logger so far and waits
// until it is on disk (in the files, not necessarily synced).
void logger_flush();
// Drains the channel, flushes and closes every file and stops the writer
// thread. Registered to run at orderly exit; later records are dropped.
void logger_shutdown();

// True when debug output was asked for: ORVO_LOG=debug (any case) when first
// looked at, or set_debug_logging(true) since. Callers check it before they
// format a Debug line, so that such lines cost nothing when it is off.
bool debug_enabled();
// Turns debug output on or off for the whole process; gives the former state.
bool set_debug_logging(bool on);

// The console-and-log convention of long-running work: prints `message` on
// the console (Info as it stands and Debug as "DEBUG: {}" on standard output,
// Warn as "WARN: {}" and Error as "ERROR: {}" on standard error, each with a
// line feed), then hands the same message, without the prefix, to the
// process-wide logger under `source` with no tags, context 0 and the current
// time. A Debug message goes nowhere while debug output is off.
void console_log(std::string_view source, LogLevel level, std::string_view message);

// --- pieces of the front end, exposed for tests and callers that file lines
// themselves ------------------------------------------------------------------

// The file name for a day: "MM-DD.log" of the UTC date of `unix_secs`.
std::string log_file_name(std::int64_t unix_secs);
// The directory of a source below `log_dir`, or the reason it cannot be one.
Result<std::string, LoggerError> log_source_dir(std::string_view log_dir, std::string_view src);
// The complete line (line feed included) of a record; `now` fills a zero
// timestamp.
std::string format_log_line(const LogRecord& record, std::uint32_t now);

}  // namespace orvo::core
