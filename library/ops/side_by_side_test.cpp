#include "library/ops/side_by_side.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/ai/collection_run.hpp"
#include "library/ai/testdata/scripted_llm.hpp"
#include "library/doctree/test_dir.hpp"

namespace orvo::library::ops {
namespace {

// Standard output sent into a pipe while it lives, so a unit can look at
// what has reached the console so far without waiting for anything.
class StdoutPipe {
 public:
  StdoutPipe() {
    std::fflush(stdout);
    int fds[2];
    if (::pipe(fds) != 0) return;
    read_end_ = fds[0];
    write_end_ = fds[1];
    saved_ = ::dup(STDOUT_FILENO);
    ok_ = saved_ >= 0 && ::fcntl(read_end_, F_SETFL, O_NONBLOCK) == 0 && ::dup2(write_end_, STDOUT_FILENO) >= 0;
  }
  ~StdoutPipe() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
    for (const int fd : {read_end_, write_end_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  StdoutPipe(const StdoutPipe&) = delete;
  StdoutPipe& operator=(const StdoutPipe&) = delete;

  bool ok() const { return ok_; }
  // Everything written so far.
  std::string seen() {
    std::lock_guard lock(mu_);
    char buf[4096];
    for (ssize_t n; (n = ::read(read_end_, buf, sizeof buf)) > 0;) text_.append(buf, static_cast<std::size_t>(n));
    return text_;
  }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
  int saved_ = -1;
  bool ok_ = false;
  std::mutex mu_;
  std::string text_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Each unit opens a label and writes its lines; whether a line is on the
// console before its unit ends, and how it reads, depends on the runner.
TEST(SideBySide, LiveUnitsWriteAsTheyGoAndNameThemselvesBesideOthers) {
  struct Case {
    const char* what;
    bool live;
    std::size_t width;
    bool out_before_end;
    bool labelled;
  };
  const Case cases[] = {
      {"held", false, 3, false, false},
      {"live, one at a time", true, 1, true, false},
      {"live, side by side", true, 3, true, true},
  };
  constexpr std::size_t kUnits = 6;
  constexpr int kLines = 30;
  for (const Case& c : cases) {
    auto line_of = [&](std::size_t unit, int n) {
      const std::string text = "line " + std::to_string(n) + " of " + std::to_string(unit);
      return c.labelled ? "[u" + std::to_string(unit) + "] " + text : text;
    };
    std::vector<int> out_early(kUnits, -1);
    std::string all;
    {
      StdoutPipe pipe;
      ASSERT_TRUE(pipe.ok());
      auto unit = [&](std::size_t i) {
        const core::ConsoleLabel label("u" + std::to_string(i));
        for (int n = 0; n < kLines; ++n) core::console_out_line(line_of(i, n).substr(c.labelled ? 5 : 0));
        out_early[i] = pipe.seen().find(line_of(i, 0) + "\n") != std::string::npos ? 1 : 0;
      };
      if (c.live) {
        run_side_by_side_live(kUnits, c.width, unit);
      } else {
        run_side_by_side(kUnits, c.width, unit);
      }
      all = pipe.seen();
    }
    for (std::size_t i = 0; i < kUnits; ++i) EXPECT_EQ(out_early[i], c.out_before_end ? 1 : 0) << c.what << " " << i;
    // Every line whole, and each unit's lines in the order written.
    std::map<std::string, int> next;
    const auto lines = lines_of(all);
    ASSERT_EQ(lines.size(), kUnits * kLines) << c.what;
    for (const auto& line : lines) {
      const auto of = line.rfind(" of ");
      ASSERT_NE(of, std::string::npos) << c.what << ": " << line;
      const std::string unit = line.substr(of + 4);
      EXPECT_EQ(line, line_of(std::stoul(unit), next[unit]++)) << c.what;
    }
  }
}

// Two collections' Q&A runs side by side: each page line is on the console,
// led by its collection's name, while its run is still going; the lines that
// name the collection stay as they are.
TEST(SideBySide, CollectionRunProgressReachesTheConsoleWhileItRuns) {
  using library::testing::ScopedEnv;
  library::testing::ScriptedLlm peer([](const core::http::Request& r, int) {
    return core::http::Response::json(
        200, library::testing::chat_reply_body(library::testing::pairs_json(1, library::testing::category_of_request(r))));
  });
  ASSERT_TRUE(peer.ok());
  const ScopedEnv key("GROQ_API_KEY", "test-key");
  const ScopedEnv url("GROQ_BASE_URL", peer.base_url().c_str());
  const ScopedEnv other1("OPENROUTER_API_KEY", nullptr);
  const ScopedEnv other2("SAMBANOVA_API_KEY", nullptr);
  const ScopedEnv other3("DEEPINFRA_API_KEY", nullptr);

  library::testing::TempDir dir;
  const std::vector<std::string> names{"alpha", "beta"};
  for (const auto& name : names) {
    dir.write(name + "/.collection", "");
    dir.write(name + "/intro.md", "# Intro\n\nText of " + name + ".\n");
    dir.write(name + "/setup.md", "# Setup\n\nSteps of " + name + ".\n");
  }

  std::mutex mu;
  std::vector<std::string> late;  // page lines not yet on the console when reported
  std::string all;
  {
    StdoutPipe pipe;
    ASSERT_TRUE(pipe.ok());
    run_side_by_side_live(names.size(), 2, [&](std::size_t i) {
      ProcessorOptions options;
      options.categories = {Category::Business};
      options.concurrency = 1;
      options.sleep_for = [](std::chrono::milliseconds) {};
      const std::string labelled = "[" + names[i] + "] ";
      options.page_line = [&](const std::string& line) {
        if (pipe.seen().find(labelled + line + "\n") == std::string::npos) {
          std::lock_guard lock(mu);
          late.push_back(labelled + line);
        }
      };
      auto stats = process_collections(dir / names[i], options);
      EXPECT_TRUE(stats.ok() && stats->processed == 2) << names[i];
    });
    all = "\n" + pipe.seen();  // every line starts after a line feed
  }
  EXPECT_TRUE(late.empty()) << late.front();
  for (const auto& name : names) {
    EXPECT_NE(all.find("\nProcessing collection '" + name + "' with 2 pages (concurrency: 1)\n"), std::string::npos)
        << all;
    EXPECT_NE(all.find("\n[" + name + "]   Processed: intro\n"), std::string::npos) << all;
    EXPECT_NE(all.find("\n\n[" + name + "] Processing complete: 2 processed, 0 unchanged, 0 skipped, 0 errors\n"),
              std::string::npos)
        << all;
  }
}

}  // namespace
}  // namespace orvo::library::ops
