/*
 * Checks what console scopes let through and when, by capturing the process's standard streams
 * around a nest of scopes and comparing the text. Where the moment matters, captured_so_far takes
 * a reading while scopes still live, and a second reading follows after they end; the two together
 * hold the whole output. Helper threads get their scope by capturing current() on the owning
 * thread and joining it. Captures are process-wide, so every thread a test starts is joined before
 * the last reading.
 */
#include "core/logger/console.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvo::core {
namespace {

// Cuts at line feeds and drops them; a feed at the very end adds no empty last line, so "a\nb\n"
// gives two lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// What captured standard output holds so far; capturing goes on.
std::string captured_so_far() {
  fflush(stdout);
  // Reading the capture also ends it, so a new one is started before returning; the next reading
  // holds only what is written from here on.
  std::string text = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  return text;
}

TEST(ConsoleBatch, HeldTextComesOutWhenTheBatchEnds) {
  ::testing::internal::CaptureStdout();
  std::string seen_while_held;
  {
    ConsoleBatch batch;
    console_out_line("held one");
    {
      // The inner batch ends first and passes its text into the outer one, which is why "inner"
      // lands between the two held lines and not on the console.
      ConsoleBatch inner;
      console_out_line("inner");
    }
    // Scopes belong to a thread, and this one joins none, so its line goes straight out.
    std::thread other([] { console_out_line("other thread"); });
    other.join();
    console_out_line("held two");
    // Only the other thread's line is out while the batch lives.
    seen_while_held = captured_so_far();
  }
  EXPECT_EQ(seen_while_held, "other thread\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "held one\ninner\nheld two\n");
}

// Batches on several threads, each with helpers that join it: every
// batch's lines come out together and in the order they were written.
TEST(ConsoleBatch, BatchesOfSeveralThreadsStayWhole) {
  constexpr int kBatches = 6;
  constexpr int kLines = 40;
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int b = 0; b < kBatches; ++b) {
    threads.emplace_back([b] {
      ConsoleBatch batch;
      console_out_line("start " + std::to_string(b));
      // current() runs here on the batch's thread; inside the helper it would give null, as that
      // thread has no scope of its own.
      std::thread helper([b, joined = ConsoleBatch::current()] {
        const ConsoleBatch::Join join(joined);
        for (int i = 0; i < kLines; ++i) console_out_line("line " + std::to_string(b));
      });
      helper.join();
      console_out_line("end " + std::to_string(b));
    });
  }
  for (auto& t : threads) t.join();
  const auto lines = split_lines(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kBatches * (kLines + 2)));
  std::vector<bool> seen(kBatches, false);
  // Each batch fills 42 lines, a start, 40 from the helper and an end, so blocks begin at 0, 42,
  // 84 and so on. Which batch ends first is open, so its number is read from the block's first
  // line.
  for (std::size_t at = 0; at < lines.size(); at += kLines + 2) {
    ASSERT_EQ(lines[at].rfind("start ", 0), 0u) << lines[at];
    const std::string b = lines[at].substr(6);
    for (int i = 1; i <= kLines; ++i) EXPECT_EQ(lines[at + i], "line " + b);
    EXPECT_EQ(lines[at + kLines + 1], "end " + b);
    // There are six blocks, so finding all six numbers also means that no batch came out twice.
    seen[std::stoul(b)] = true;
  }
  for (int b = 0; b < kBatches; ++b) EXPECT_TRUE(seen[b]) << b;
}

// What one write inside a label comes out as, alone or beside other units.
TEST(ConsoleLabel, LinesNameTheirUnitOnlyBesideOthers) {
  struct Case {
    const char* what;
    bool beside;
    const char* name;
    ConsoleStream stream;
    const char* text;
    const char* expected;
  };
  // 'guide-2' does not count as naming the unit because the closing quote must follow the name.
  // Each control character of a name turns into one question mark.
  const Case cases[] = {
      {"alone", false, "guide", ConsoleStream::Out, "  Processed: a\n", "  Processed: a\n"},
      {"page line", true, "guide", ConsoleStream::Out, "  Processed: a\n", "[guide]   Processed: a\n"},
      {"empty line kept empty", true, "guide", ConsoleStream::Out, "\nProcessing complete: 1 processed\n",
       "\n[guide] Processing complete: 1 processed\n"},
      {"line that names the unit", true, "guide", ConsoleStream::Out, "Book 'guide' indexed: 2 processed\n",
       "Book 'guide' indexed: 2 processed\n"},
      {"another name that starts alike", true, "guide", ConsoleStream::Out, "  Processed: 'guide-2'\n",
       "[guide]   Processed: 'guide-2'\n"},
      {"each line of one write", true, "guide", ConsoleStream::Out, "one\ntwo\n", "[guide] one\n[guide] two\n"},
      {"warning", true, "guide", ConsoleStream::Err, "WARN: Failed\n", "[guide] WARN: Failed\n"},
      {"control characters of a name", true, "gu\nide\x1b", ConsoleStream::Out, "x\n", "[gu?ide?] x\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    {
      const ConsoleSideBySide beside(c.beside);
      const ConsoleLabel label(c.name);
      console_write(c.stream, c.text);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.stream == ConsoleStream::Out ? out : err, c.expected) << c.what;
    EXPECT_EQ(c.stream == ConsoleStream::Out ? err : out, "") << c.what;
  }
}

// A label's lines, its helpers' included, are written as they come; inside
// a batch they are held with it, labelled.
TEST(ConsoleLabel, WritesAtOnceUnlessABatchHoldsIt) {
  for (const bool batched : {false, true}) {
    ::testing::internal::CaptureStdout();
    std::string seen_while_open;
    {
      // An optional lets the batch be left out while keeping it outermost: it is destroyed after
      // the label, which passes its text to it.
      std::optional<ConsoleBatch> batch;
      if (batched) batch.emplace();
      const ConsoleSideBySide beside;
      const ConsoleLabel label("c1");
      console_out_line("own");
      std::thread helper([joined = ConsoleScope::current()] {
        const ConsoleScope::Join join(joined);
        console_out_line("helper");
      });
      helper.join();
      seen_while_open = captured_so_far();
    }
    const std::string after = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(seen_while_open + after, "[c1] own\n[c1] helper\n") << batched;
    EXPECT_EQ(seen_while_open.empty(), batched);
  }
}

// Inside a batch (nested ones too), a ConsoleNow's lines are out at once,
// after what the batches held until then and before what they hold later.
TEST(ConsoleNow, WritesPastBatchesInOrder) {
  ::testing::internal::CaptureStdout();
  std::string seen_while_held;
  {
    ConsoleBatch outer;
    console_out_line("outer before");
    {
      ConsoleBatch inner;
      console_out_line("inner before");
      {
        const ConsoleNow now;
        console_out_line("now");
      }
      console_out_line("inner after");
    }
    console_out_line("outer after");
    // By now the inner batch has ended, but its later line went only as far as the outer one.
    seen_while_held = captured_so_far();
  }
  EXPECT_EQ(seen_while_held, "outer before\ninner before\nnow\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "inner after\nouter after\n");
}

}  // namespace
}  // namespace orvo::core
