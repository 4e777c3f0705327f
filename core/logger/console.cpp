#include "core/logger/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace orvo::core {
namespace {

std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

void write_line(ConsoleStream stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  console_write(stream, line);
}

}  // namespace

void console_write(ConsoleStream stream, std::string_view text) {
  std::FILE* out = stream == ConsoleStream::Out ? stdout : stderr;
  std::lock_guard<std::mutex> lock(console_mutex());
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void console_out_line(std::string_view text) { write_line(ConsoleStream::Out, text); }
void console_err_line(std::string_view text) { write_line(ConsoleStream::Err, text); }

}  // namespace orvo::core
