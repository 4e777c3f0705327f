#include "core/logger/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace orvo::core {
namespace {

thread_local ConsoleBatch* current_batch = nullptr;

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
  if (ConsoleBatch* batch = current_batch) {
    batch->hold(stream, text);
    return;
  }
  std::FILE* out = stream == ConsoleStream::Out ? stdout : stderr;
  std::lock_guard<std::mutex> lock(console_mutex());
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

ConsoleBatch::ConsoleBatch() : outer_(current_batch) { current_batch = this; }

ConsoleBatch* ConsoleBatch::current() { return current_batch; }

void ConsoleBatch::hold(ConsoleStream stream, std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!held_.empty() && held_.back().first == stream) {
    held_.back().second.append(text);
  } else {
    held_.emplace_back(stream, std::string(text));
  }
}

ConsoleBatch::Join::Join(ConsoleBatch* batch) : saved_(current_batch), joined_(batch != nullptr) {
  if (joined_) current_batch = batch;
}

ConsoleBatch::Join::~Join() {
  if (joined_) current_batch = saved_;
}

ConsoleBatch::~ConsoleBatch() {
  current_batch = outer_;
  if (held_.empty()) return;
  if (outer_ != nullptr) {
    for (auto& [stream, text] : held_) console_write(stream, text);
    return;
  }
  std::lock_guard<std::mutex> lock(console_mutex());
  for (const auto& [stream, text] : held_) {
    std::FILE* out = stream == ConsoleStream::Out ? stdout : stderr;
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  }
}

void console_out_line(std::string_view text) { write_line(ConsoleStream::Out, text); }
void console_err_line(std::string_view text) { write_line(ConsoleStream::Err, text); }

}  // namespace orvo::core
