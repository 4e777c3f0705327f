/*
 * Adds the line feed before taking the lock, so that a text and its line break leave in a single
 * write and flush.
 */
#include "library/ai/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace orvo::library {
namespace {

// Built on first use, so a print during static initialisation still finds it.
std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

void write_whole(std::FILE* stream, std::string_view text) {
  std::lock_guard<std::mutex> lock(console_mutex());
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void print_out_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_whole(stdout, line);
}

void print_err_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_whole(stderr, line);
}

void print_out_raw(std::string_view text) { write_whole(stdout, text); }

}  // namespace orvo::library
