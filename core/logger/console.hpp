// Console output of long-running work.
//
// Many threads print progress at once (page workers, scans); each call writes
// its text in one piece under one process-wide lock and flushes, so lines
// never interleave and a pipe reader sees them as they happen.
//
// What a thread writes passes through the thread's innermost console scope,
// when it has one:
// - a ConsoleBatch holds it and writes it in one piece when it ends, for
//   short units done side by side (a book's export), whose lines read best
//   together;
// - a ConsoleLabel writes it at once, each line led by the unit's name when
//   the unit runs beside others (a ConsoleSideBySide encloses it), for long
//   units whose progress must be seen while they run (a collection's Q&A
//   run, a book's indexing);
// - a ConsoleNow writes it at once past any batch, for a wait inside a short
//   unit (a clone during a book's export), after what the batch held so far.
// Helper threads that work for a scope's thread (page workers) join its
// scope while they run, and must be done before the scope ends.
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

// Where one thread's console text goes while the scope lives; scopes of a
// thread nest, and each passes what it lets out to the enclosing one (or to
// the console). Opened and ended on one thread, innermost first.
class ConsoleScope {
 public:
  ConsoleScope(const ConsoleScope&) = delete;
  ConsoleScope& operator=(const ConsoleScope&) = delete;

  // The scope this thread writes into, or null.
  static ConsoleScope* current();

  // While it lives, this thread writes into `scope` (nothing changes when
  // it is null).
  class Join {
   public:
    explicit Join(ConsoleScope* scope);
    ~Join();
    Join(const Join&) = delete;
    Join& operator=(const Join&) = delete;

   private:
    ConsoleScope* saved_;
    bool joined_;
  };

 protected:
  explicit ConsoleScope(bool side_by_side = false);
  virtual ~ConsoleScope();

  // Text written by a thread of this scope; may come from several joined
  // threads at once.
  virtual void take(ConsoleStream stream, std::string_view text) = 0;
  void pass_on(ConsoleStream stream, std::string_view text) const;
  // Held text passed on now; the scope goes on holding what comes later.
  virtual void let_out() {}
  // let_out for every enclosing scope, innermost first, so held text keeps
  // its order.
  void let_out_enclosing() const;
  bool has_outer() const { return outer_ != nullptr; }
  // Whether the work of this scope runs beside other units'.
  bool side_by_side() const { return side_by_side_; }

 private:
  friend void console_write(ConsoleStream stream, std::string_view text);
  ConsoleScope* outer_;
  bool side_by_side_;
};

// Holds what its thread writes and writes it, in order and in one piece,
// when it ends.
class ConsoleBatch final : public ConsoleScope {
 public:
  ConsoleBatch() = default;
  ~ConsoleBatch() override;

 private:
  void take(ConsoleStream stream, std::string_view text) override;
  void let_out() override;
  std::mutex mu_;  // joined threads write at once
  std::vector<std::pair<ConsoleStream, std::string>> held_;
};

// Marks the thread's work as one of several units running at once, so the
// ConsoleLabels opened under it name their unit. `on` false marks nothing
// (a single unit needs no names).
class ConsoleSideBySide final : public ConsoleScope {
 public:
  explicit ConsoleSideBySide(bool on = true) : ConsoleScope(on) {}

 private:
  void take(ConsoleStream stream, std::string_view text) override { pass_on(stream, text); }
};

// Writes what its thread writes at once. Beside other units, every line is
// led by "[name] ", except empty lines and lines that already name the unit
// as 'name'; alone, the text passes unchanged.
class ConsoleLabel final : public ConsoleScope {
 public:
  explicit ConsoleLabel(std::string_view name);

 private:
  void take(ConsoleStream stream, std::string_view text) override;
  std::string prefix_;  // empty when no name is wanted
  std::string quoted_;
};

// Writes what its thread writes at once, past any batch of the thread,
// after letting out what the batches held until then. Its lines must name
// what they are about: beside other units they are not labelled.
class ConsoleNow final : public ConsoleScope {
 public:
  ConsoleNow();

 private:
  void take(ConsoleStream stream, std::string_view text) override;
};

}  // namespace orvo::core
