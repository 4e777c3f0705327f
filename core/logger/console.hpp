// Console output of long-running work.
//
// Many threads print progress at once (page workers, scans); each call writes
// its text in one piece under one process-wide lock and flushes, so lines
// never interleave and a pipe reader sees them as they happen.
//
// Work done side by side (books exported or indexed at once) holds its
// thread's text in a ConsoleBatch, so the lines of one piece of work come
// out together rather than interleaved with the others'.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::core {

enum class ConsoleStream { Out, Err };

// `text` exactly as given.
void console_write(ConsoleStream stream, std::string_view text);
// `text` followed by a line feed.
void console_out_line(std::string_view text);
void console_err_line(std::string_view text);
inline void console_out_raw(std::string_view text) { console_write(ConsoleStream::Out, text); }

// While a batch lives, what its own thread writes to the console is held and
// written, in order and in one piece, when it ends (into the enclosing batch
// of the thread when there is one). Other threads are not affected unless
// they join it: helpers that work for the batch's thread (page workers)
// hold a Join while they run, and must be done before the batch ends.
class ConsoleBatch {
 public:
  ConsoleBatch();
  ~ConsoleBatch();
  ConsoleBatch(const ConsoleBatch&) = delete;
  ConsoleBatch& operator=(const ConsoleBatch&) = delete;

  // The batch this thread writes into, or null.
  static ConsoleBatch* current();

  // While it lives, this thread writes into `batch` (nothing changes when
  // it is null).
  class Join {
   public:
    explicit Join(ConsoleBatch* batch);
    ~Join();
    Join(const Join&) = delete;
    Join& operator=(const Join&) = delete;

   private:
    ConsoleBatch* saved_;
    bool joined_;
  };

 private:
  friend void console_write(ConsoleStream stream, std::string_view text);
  void hold(ConsoleStream stream, std::string_view text);
  ConsoleBatch* outer_;
  std::mutex mu_;  // joined threads write at once
  std::vector<std::pair<ConsoleStream, std::string>> held_;
};

}  // namespace orvo::core
