// Console output of long-running work.
//
// Many threads print progress at once (page workers, scans); each call writes
// its text in one piece under one process-wide lock and flushes, so lines
// never interleave and a pipe reader sees them as they happen.
#pragma once

#include <string_view>

namespace orvo::core {

enum class ConsoleStream { Out, Err };

// `text` exactly as given.
void console_write(ConsoleStream stream, std::string_view text);
// `text` followed by a line feed.
void console_out_line(std::string_view text);
void console_err_line(std::string_view text);
inline void console_out_raw(std::string_view text) { console_write(ConsoleStream::Out, text); }

}  // namespace orvo::core
