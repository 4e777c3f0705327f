/*
 * Routes console text through a per-thread chain of scopes to standard output or standard error.
 * console_write hands text to the thread's innermost scope, whose take may hold it, label it or
 * write it at once; pass_on moves it to the next scope out, or to the stream under one
 * process-wide mutex when there is none. Each scope puts back its outer scope when destroyed, so
 * scopes must end in reverse order on the thread that made them.
 */
#include "core/logger/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace orvo::core {
namespace {

// A new thread starts with no scope and writes straight to the console until it opens one or uses
// Join.
thread_local ConsoleScope* current_scope = nullptr;

std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

// The caller must hold console_mutex, which is not recursive; code already holding it calls this
// and not write_to_console.
void write_locked(ConsoleStream stream, std::string_view text) {
  std::FILE* out = stream == ConsoleStream::Out ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void write_to_console(ConsoleStream stream, std::string_view text) {
  std::lock_guard<std::mutex> lock(console_mutex());
  write_locked(stream, text);
}

void write_line(ConsoleStream stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  console_write(stream, line);
}

// A unit's name as it leads its lines: a control character in a name read
// from disk must not break a line in two or move the cursor.
std::string printable_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the < 0x20 test,
    // turning each into '?'.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

}  // namespace

void console_write(ConsoleStream stream, std::string_view text) {
  if (ConsoleScope* scope = current_scope) {
    scope->take(stream, text);
    return;
  }
  write_to_console(stream, text);
}

ConsoleScope::ConsoleScope(bool side_by_side)
    : outer_(current_scope), side_by_side_(side_by_side || (outer_ != nullptr && outer_->side_by_side_)) {
  current_scope = this;
}

ConsoleScope::~ConsoleScope() { current_scope = outer_; }

ConsoleScope* ConsoleScope::current() { return current_scope; }

void ConsoleScope::pass_on(ConsoleStream stream, std::string_view text) const {
  if (outer_ != nullptr) {
    outer_->take(stream, text);
  } else {
    write_to_console(stream, text);
  }
}

void ConsoleScope::let_out_enclosing() const {
  // Goes from the inside out, because text released by an inner scope may be held again by the
  // next one, which is let out after it.
  for (ConsoleScope* s = outer_; s != nullptr; s = s->outer_) s->let_out();
}

ConsoleScope::Join::Join(ConsoleScope* scope) : saved_(current_scope), joined_(scope != nullptr) {
  if (joined_) current_scope = scope;
}

ConsoleScope::Join::~Join() {
  if (joined_) current_scope = saved_;
}

void ConsoleBatch::take(ConsoleStream stream, std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only neighbouring pieces for the same stream are merged, so Out, Out, Err becomes two entries
  // and the order between streams survives.
  if (!held_.empty() && held_.back().first == stream) {
    held_.back().second.append(text);
  } else {
    held_.emplace_back(stream, std::string(text));
  }
}

void ConsoleBatch::let_out() {
  std::vector<std::pair<ConsoleStream, std::string>> held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taking the text out first means mu_ is not held while outer scopes or the console are busy.
    held.swap(held_);
  }
  for (const auto& [stream, text] : held) pass_on(stream, text);
}

ConsoleBatch::~ConsoleBatch() {
  // held_ is read without mu_, so other threads must have finished with the batch by now.
  if (held_.empty()) return;
  if (has_outer()) {
    for (const auto& [stream, text] : held_) pass_on(stream, text);
    return;
  }
  // Under one lock, so no other line comes between the batch's standard
  // output and standard error parts.
  std::lock_guard<std::mutex> lock(console_mutex());
  for (const auto& [stream, text] : held_) write_locked(stream, text);
}

ConsoleLabel::ConsoleLabel(std::string_view name) {
  if (!side_by_side()) return;
  const std::string shown = printable_name(name);
  prefix_ = "[" + shown + "] ";
  quoted_ = "'" + shown + "'";
}

void ConsoleLabel::take(ConsoleStream stream, std::string_view text) {
  if (prefix_.empty()) {
    pass_on(stream, text);
    return;
  }
  std::string out;
  out.reserve(text.size() + prefix_.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(at, stop - at);
    const bool empty = line == "\n";
    // For a unit named x, "a\n\nb" becomes "[x] a\n\n[x] b"; a line already containing 'x' in
    // quotes gets no prefix.
    if (!empty && line.find(quoted_) == std::string_view::npos) out.append(prefix_);
    out.append(line);
    at = stop;
  }
  // All of the text in one write, as it was given.
  pass_on(stream, out);
}

// Text held by enclosing scopes goes out first, since take bypasses them and would otherwise
// overtake it.
ConsoleNow::ConsoleNow() { let_out_enclosing(); }

void ConsoleNow::take(ConsoleStream stream, std::string_view text) { write_to_console(stream, text); }

void console_out_line(std::string_view text) { write_line(ConsoleStream::Out, text); }
void console_err_line(std::string_view text) { write_line(ConsoleStream::Err, text); }

}  // namespace orvo::core
