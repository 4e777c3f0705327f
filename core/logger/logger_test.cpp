/*
 * Tests the logger from the inside out: line and path building as plain functions, then a Logger
 * with its writer thread on a temporary directory, then the process-wide logger in freshly started
 * copies of the test binary. Lines are written on another thread, so a test must flush, stop or
 * poll before it reads the files. The day is pinned and records carry timestamp 7 unless a test
 * says otherwise, so expected lines can be spelled out, such as "7\t0\t10\t-\tm" for time,
 * context, level, tags and message.
 */
#include "core/logger/logger.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/time/now.hpp"

namespace orvo::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Anything that falls back to the default configuration writes below a
// temporary HOME, never into the real one.
struct TempHome {
  TempHome() {
    // mkdtemp writes the chosen name over the X's, so it needs an array of its own and not a
    // string literal.
    char tmpl[] = "/tmp/orvo_logger_home_XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("HOME", dir.c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string dir;
};
// A namespace-scope object, so HOME is changed before main starts the tests and the directory goes
// when the process exits.
const TempHome temp_home;

// Declared first in a test, it is destroyed last, after the logger that writes into it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/orvo_logger_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that is missing reads as empty, so tests that must tell the two apart ask fs::exists as
// well.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts whole lines only: text after the last line feed is left out, so a line cut short shows up
// as a missing one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// The writers' clock is pinned to one instant, so the day file a test looks
// for is the one written even when the run crosses midnight.
constexpr std::int64_t kPinnedNow = 1767225599;  // 2025-12-31T23:59:59Z
std::int64_t pinned_clock() { return kPinnedNow; }

std::string today_file() { return log_file_name(kPinnedNow); }

// Sets the directory and the clock and leaves the rest at the defaults of LoggerConfig, among them
// the 256 MiB limit that the big-file rotation tests count on.
LoggerConfig config_in(const fs::path& dir) {
  LoggerConfig c;
  c.log_dir = dir;
  c.clock_secs = pinned_clock;
  return c;
}

// Gives null after marking the test failed; EXPECT is used because ASSERT cannot stand in a
// function that returns a value.
std::unique_ptr<Logger> start(const LoggerConfig& c) {
  auto r = logger_start(c);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : nullptr;
}

// A nonzero default time keeps format_log_line from filling in the clock, so the first field of
// such a line is a known 7.
LogRecord record(std::string src, std::string message, LogLevel level = LogLevel::Info,
                 std::uint32_t timestamp = 7) {
  LogRecord r;
  r.src = std::move(src);
  r.message = std::move(message);
  r.level = level;
  r.timestamp = timestamp;
  return r;
}

// Waits (bounded) until `pred` holds; the writer works on its own thread.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the limit, for a thread that was kept from running until the time was up.
  return pred();
}

// --- the line, the path ----------------------------------------------------------

TEST(LogLine, FieldsTagsAndMessageCleaning) {
  struct Case {
    std::vector<std::string> tags;
    std::string message;
    std::string line;
  };
  // Context 0 and Info give the "0" and "10" in each line. The tag rows show commas and white
  // space taken out, the latter in multi-byte forms too, and an empty tag keeping its comma. The
  // message rows show one break for "\r\n" and a byte that is not valid UTF-8 kept as it is.
  const Case cases[] = {
      {{}, "a\tb\r\nc", "7\t0\t10\t-\ta b[BR]c\n"},
      {{"a b", "c,d"}, "m", "7\t0\t10\tab,cd\tm\n"},
      {{"", "x"}, "m", "7\t0\t10\t,x\tm\n"},
      {{"t\tu\nv\rw\xc2\xa0z\xe3\x80\x80!"}, "m", "7\t0\t10\ttuvwz!\tm\n"},
      {{}, "x\ny", "7\t0\t10\t-\tx[BR]y\n"},
      {{}, "x\r\ny", "7\t0\t10\t-\tx[BR]y\n"},
      {{}, "x\ry", "7\t0\t10\t-\tx[BR]y\n"},
      {{}, "x\r", "7\t0\t10\t-\tx[BR]\n"},
      {{}, "\r\r\n\n", "7\t0\t10\t-\t[BR][BR][BR]\n"},
      {{}, "caf\xc3\xa9 \xff", "7\t0\t10\t-\tcaf\xc3\xa9 \xff\n"},
  };
  for (const auto& c : cases) {
    LogRecord r = record("s", c.message);
    r.tags = c.tags;
    EXPECT_EQ(format_log_line(r, 99), c.line) << testing::PrintToString(c.message);
  }
}

TEST(LogLine, LevelsContextAndTimestamp) {
  LogRecord r = record("s", "m", LogLevel::Error, 0);
  r.context_id = 42;
  EXPECT_EQ(format_log_line(r, 1234), "1234\t42\t254\t-\tm\n");
  r.level = LogLevel::Debug;
  r.timestamp = 5;
  EXPECT_EQ(format_log_line(r, 1234), "5\t42\t0\t-\tm\n");
  r.level = LogLevel::Warn;
  EXPECT_EQ(format_log_line(r, 1234), "5\t42\t30\t-\tm\n");
}

TEST(LogPath, FileNameIsTheUtcMonthAndDay) {
  struct Case {
    std::int64_t secs;
    const char* name;
  };
  // The pairs lie around a change: 1735689599 and 1735689600 are one second apart and give 31
  // December and 1 January. 2000 has a 29 February and 2100 has none, so both century rules are
  // covered.
  const Case cases[] = {
      {0, "01-01.log"},
      {-5, "01-01.log"},               // a clock before 1970 counts as day 0
      {1731542400, "11-14.log"},       // 2024-11-14 00:00:00
      {1735689599, "12-31.log"},       // 2024-12-31 23:59:59, a leap year
      {1735689600, "01-01.log"},       // 2025-01-01 00:00:00
      {1709164800, "02-29.log"},       // 2024-02-29
      {1709251200, "03-01.log"},       // 2024-03-01
      {951782400, "02-29.log"},        // 2000-02-29
      {4102444800, "01-01.log"},       // 2100-01-01
      {4107456000, "02-28.log"},       // 2100-02-28
      {4107542400, "03-01.log"},       // 2100-03-01: 2100 is no leap year
  };
  for (const auto& c : cases) EXPECT_EQ(log_file_name(c.secs), c.name) << c.secs;
}

TEST(LogPath, SourceRules) {
  struct Case {
    const char* src;
    const char* dir;  // nullptr: dropped
    LoggerError::Kind kind = LoggerError::Kind::InvalidSrc;
  };
  const Case cases[] = {
      {"a", "/L/a"},
      {"orvo_books.server", "/L/orvo_books/server"},
      {"a.b.c", "/L/a/b/c"},
      {"a.b.c.d", nullptr, LoggerError::Kind::SrcTooDeep},
      {"", nullptr},
      {".", nullptr},
      {".a", nullptr},
      {"a.", nullptr},
      {"a..b", nullptr},
      {"a/b.c", nullptr},
      {"a.b\\c", nullptr},
      {"a.b.c.d..", nullptr},  // an empty part wins over the depth
  };
  for (const auto& c : cases) {
    auto r = log_source_dir("/L", c.src);
    if (c.dir != nullptr) {
      ASSERT_TRUE(r.ok()) << c.src;
      EXPECT_EQ(r.value(), c.dir);
    } else {
      ASSERT_FALSE(r.ok()) << c.src;
      EXPECT_EQ(r.error().kind, c.kind) << c.src;
      EXPECT_EQ(r.error().src, c.src);
    }
  }
  auto deep = log_source_dir("/L", "a.b.c.d");
  EXPECT_EQ(deep.error().parts, 4u);
  EXPECT_EQ(deep.error().to_string(), "SrcTooDeep { src: \"a.b.c.d\", parts: 4 }");
  EXPECT_EQ(log_source_dir("/L/", "a.b").value(), "/L/a/b");
}

TEST(LoggerConfigTest, DefaultsAndHome) {
  // temp_home has set HOME, so getenv does not give null here; the value is put back at the end
  // for the tests that follow.
  const std::string saved = std::getenv("HOME");
  LoggerConfig c = logger_config_default();
  EXPECT_EQ(c.log_dir, fs::path(saved) / "orvo" / "var" / "logs");
  EXPECT_EQ(c.channel_capacity, 100000u);
  EXPECT_EQ(c.flush_interval_ms, 100u);
  EXPECT_EQ(c.write_buffer_bytes, 262144u);
  EXPECT_EQ(c.max_open_files, 128u);
  EXPECT_EQ(c.max_file_bytes, 268435456u);
  EXPECT_EQ(c.max_backups, 8u);

  // An empty HOME falls back to the password database.
  ::setenv("HOME", "", 1);
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const fs::path expected = pw->pw_dir[0] != '\0' ? fs::path(pw->pw_dir) : fs::path("/tmp");
  EXPECT_EQ(logger_config_default().log_dir, expected / "orvo" / "var" / "logs");
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(rotated_log_path("/L/a/11-14.log", 3), "/L/a/11-14.log.3");
}

// --- the writer --------------------------------------------------------------------

TEST(LoggerWriter, FilesRecordsUnderTheirSourceAndDay) {
  TempDir tmp;
  auto logger = start(config_in(tmp.path()));
  logger_log(*logger, record("orvo_books.server", "first"));
  // With time 0 the first field comes from the real clock; the pinned clock decides only the file
  // name.
  logger_log(*logger, record("orvo_books.server", "a\tb\r\nc", LogLevel::Warn, 0));
  logger_log(*logger, record("solo", "one level", LogLevel::Debug));
  logger_log(*logger, record("a.b.c.d", "too deep"));
  logger_log(*logger, record("a..b", "empty part"));
  logger->flush();

  const fs::path server = tmp.path() / "orvo_books" / "server" / today_file();
  const auto lines = lines_of(read_all(server));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "7\t0\t10\t-\tfirst");
  const std::uint32_t now = now_unix_secs();
  // Cut at tabs, the line must give five fields; the tab in the message would make a sixth if it
  // were not replaced.
  const auto fields = [&] {
    std::vector<std::string> f;
    std::stringstream ss(lines[1]);
    for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
    return f;
  }();
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_NEAR(std::stod(fields[0]), now, 5);
  EXPECT_EQ(fields[2], "30");
  EXPECT_EQ(fields[4], "a b[BR]c");
  EXPECT_EQ(read_all(tmp.path() / "solo" / today_file()), "7\t0\t0\t-\tone level\n");

  // Dropped sources leave nothing behind.
  std::vector<std::string> entries;
  // Lists everything below the directory, so a folder made for a refused source, such as "a",
  // would show up too.
  for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
    entries.push_back(fs::relative(e.path(), tmp.path()).string());
  }
  EXPECT_THAT(entries, testing::UnorderedElementsAre("orvo_books", "orvo_books/server",
                                                     "orvo_books/server/" + today_file(), "solo",
                                                     "solo/" + today_file()));
}

// A clock that moves past midnight between two records opens the next day's
// file; the source's cached path is not reused across the change.
std::atomic<std::int64_t> g_moving_now{kPinnedNow};
std::int64_t moving_clock() { return g_moving_now.load(); }

TEST(LoggerWriter, MidnightStartsTheNextDaysFile) {
  TempDir tmp;
  LoggerConfig c = config_in(tmp.path());
  c.clock_secs = moving_clock;
  auto logger = start(c);
  g_moving_now = kPinnedNow;
  logger_log(*logger, record("day", "before"));
  // One second on is 1767225600, exactly day 20454. Source and directory are those of the first
  // record, so the day alone keeps the thread's cached path from being used again.
  g_moving_now = kPinnedNow + 1;
  logger_log(*logger, record("day", "after"));
  logger->flush();
  EXPECT_EQ(read_all(tmp.path() / "day" / "12-31.log"), "7\t0\t10\t-\tbefore\n");
  EXPECT_EQ(read_all(tmp.path() / "day" / "01-01.log"), "7\t0\t10\t-\tafter\n");
}

TEST(LoggerWriter, AppendsToAnExistingFile) {
  TempDir tmp;
  const fs::path file = tmp.path() / "x" / today_file();
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of the statement, so the old line is in the file before
  // the logger opens it.
  std::ofstream(file) << "old\n";
  auto logger = start(config_in(tmp.path()));
  logger_log(*logger, record("x", "new"));
  logger->flush();
  EXPECT_EQ(read_all(file), "old\n7\t0\t10\t-\tnew\n");
}

// Log lines tell what the server's users did: the folders and files the
// writer creates are its own user's only, whatever the umask lets through.
TEST(LoggerWriter, CreatesPrivateFoldersAndFiles) {
  TempDir tmp;
  // The umask belongs to the whole process, so it acts on the writer thread as well. It is put
  // back only after the flush, when the files have been created.
  const mode_t saved_umask = ::umask(0);
  // Neither "missing" nor "logs" exists, so the log directory and its parent are made by the
  // writer and checked as well.
  auto logger = start(config_in(tmp.path() / "missing" / "logs"));
  logger_log(*logger, record("orvo_books.server", "one"));
  logger->flush();
  ::umask(saved_umask);
  struct Case {
    fs::path path;
    unsigned mode;
  };
  const fs::path base = tmp.path() / "missing";
  const Case cases[] = {
      {base, 0700},
      {base / "logs", 0700},
      {base / "logs" / "orvo_books", 0700},
      {base / "logs" / "orvo_books" / "server", 0700},
      {base / "logs" / "orvo_books" / "server" / today_file(), 0600},
  };
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
  }
}

TEST(LoggerWriter, RotatesIntoEightGenerations) {
  TempDir tmp;
  LoggerConfig c = config_in(tmp.path());
  const std::string line = format_log_line(record("r", "0123456789"), 0);
  // The sample message has ten characters, as do the "rot-" ones logged below, so a line is 20
  // bytes and the limit 60.
  c.max_file_bytes = 3 * line.size();  // the third line reaches the limit exactly
  auto logger = start(c);
  const std::string live = (tmp.path() / "r" / today_file()).string();

  // Eleven rotations; each generation holds three lines whose message tells
  // the rotation it belongs to.
  for (int rot = 0; rot < 11; ++rot) {
    for (int i = 0; i < 3; ++i) {
      // rot % 10 keeps the number at one digit; a second digit would lengthen the line and move
      // the rotation.
      logger_log(*logger, record("r", "rot-" + std::to_string(rot % 10) + "-" + std::to_string(i) + "xxx"));
    }
  }
  logger_log(*logger, record("r", "live"));
  logger->flush();

  EXPECT_EQ(read_all(live), "7\t0\t10\t-\tlive\n");
  for (int g = 1; g <= 8; ++g) {
    const std::string gen = read_all(rotated_log_path(live, g));
    // Generation 1 is the last rotation (10), generation 8 the third (3).
    const int rot = (11 - g) % 10;
    EXPECT_THAT(gen, testing::HasSubstr("rot-" + std::to_string(rot) + "-0")) << g;
    EXPECT_EQ(lines_of(gen).size(), 3u) << g;
  }
  // Eight of the eleven are kept; the first three, 0 to 2, have been pushed out at the end.
  EXPECT_FALSE(fs::exists(rotated_log_path(live, 9)));
}

TEST(LoggerWriter, FirstRotationLeavesOnlyGenerationOne) {
  TempDir tmp;
  // A sparse file one byte short of the default limit: the first line brings
  // it past 256 MiB and rotates it.
  auto logger = start(config_in(tmp.path()));
  const fs::path live = tmp.path() / "big" / today_file();
  fs::create_directories(live.parent_path());
  { std::ofstream(live).put('x'); }
  // Extends the file with a hole, so hardly any disk space is used for it.
  ASSERT_EQ(::truncate(live.c_str(), 268435456 - 1), 0);

  logger_log(*logger, record("big", "over"));
  logger_log(*logger, record("big", "fresh"));
  logger->flush();
  // The line that crosses the limit stays whole in the old file: 268435455 bytes plus its 14 give
  // 268435469.
  EXPECT_EQ(fs::file_size(rotated_log_path(live.string(), 1)), 268435456 - 1 + format_log_line(record("big", "over"), 0).size());
  EXPECT_EQ(read_all(live), "7\t0\t10\t-\tfresh\n");
  EXPECT_FALSE(fs::exists(rotated_log_path(live.string(), 2)));
}

TEST(LoggerWriter, ExactlyTheLimitRotatesAndAnOversizedFileRotatesAfterItsFirstLine) {
  TempDir tmp;
  auto logger = start(config_in(tmp.path()));
  const fs::path exact = tmp.path() / "exact" / today_file();
  const fs::path over = tmp.path() / "over" / today_file();
  const std::string line = format_log_line(record("exact", "m"), 0);
  // The line for "m" is 11 bytes, so `exact` starts at 268435445 and lands on 268435456, while
  // `over` is past the limit at 300 MiB before anything is logged.
  for (const auto& [p, size] : {std::pair{exact, 268435456 - line.size()}, std::pair{over, std::size_t{300} << 20}}) {
    fs::create_directories(p.parent_path());
    { std::ofstream(p).put('x'); }
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
  }
  logger_log(*logger, record("exact", "m"));
  logger_log(*logger, record("over", "m"));
  logger->flush();
  EXPECT_EQ(fs::file_size(rotated_log_path(exact.string(), 1)), 268435456u);
  // The size includes the new line, which shows that the limit is looked at after a write and not
  // when the file is opened.
  EXPECT_EQ(fs::file_size(rotated_log_path(over.string(), 1)), (std::size_t{300} << 20) + line.size());
  // After a rotation the live file appears again only with the next line.
  EXPECT_FALSE(fs::exists(exact));
  EXPECT_FALSE(fs::exists(over));
}

TEST(LoggerWriter, EvictsTheLeastRecentlyWrittenFile) {
  TempDir tmp;
  LoggerConfig c = config_in(tmp.path());
  c.max_open_files = 2;
  c.flush_interval_ms = 600000;  // only eviction writes a buffer out here
  auto logger = start(c);
  const auto file = [&](const char* src) { return tmp.path() / src / today_file(); };
  logger_log(*logger, record("a", "1"));
  logger_log(*logger, record("b", "1"));
  logger_log(*logger, record("a", "2"));  // a is now the most recent
  logger_log(*logger, record("c", "1"));  // evicts b
  // Polls instead of calling flush, which would write out the buffers of a and c as well and hide
  // which file was evicted.
  ASSERT_TRUE(eventually([&] { return fs::exists(file("b")) && fs::file_size(file("b")) > 0; }));
  EXPECT_EQ(fs::file_size(file("a")), 0u);
  EXPECT_EQ(fs::file_size(file("c")), 0u);
  logger->stop();
  EXPECT_EQ(lines_of(read_all(file("a"))).size(), 2u);
  EXPECT_EQ(lines_of(read_all(file("c"))).size(), 1u);
}

TEST(LoggerWriter, StaleLinesAreFlushedEvenUnderSteadyTraffic) {
  TempDir tmp;
  LoggerConfig c = config_in(tmp.path());
  c.flush_interval_ms = 50;
  auto logger = start(c);
  const fs::path file = tmp.path() / "steady" / today_file();
  std::atomic<bool> done{false};
  // 400 lines at least 5 ms apart last 2 s or more, longer than the 1 s allowed below, so a writer
  // that flushed only when idle would be caught.
  std::thread producer([&] {
    // A line every 5 ms never leaves the writer idle for 50 ms.
    for (int i = 0; i < 400 && !done; ++i) {
      logger_log(*logger, record("steady", "tick " + std::to_string(i)));
      std::this_thread::sleep_for(5ms);
    }
  });
  const bool seen = eventually([&] { return fs::exists(file) && fs::file_size(file) > 0; }, 1000ms);
  done = true;
  producer.join();
  EXPECT_TRUE(seen) << "no line reached the file within 1 s of steady traffic";
}

TEST(LoggerWriter, StopDrainsEveryAcceptedLine) {
  TempDir tmp;
  auto logger = start(config_in(tmp.path()));
  constexpr int kThreads = 8, kPerThread = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        logger_log(*logger, record("same.file", "t" + std::to_string(t) + " i" + std::to_string(i) +
                                                    " " + std::string(200, 'p')));
      }
    });
  }
  for (auto& th : threads) th.join();
  logger->stop();

  // Every line whole, none lost, each thread's lines in its own order.
  const auto lines = lines_of(read_all(tmp.path() / "same" / "file" / today_file()));
  ASSERT_EQ(lines.size(), std::size_t{kThreads} * kPerThread);
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.c_str(), "7\t0\t10\t-\tt%d i%d", &t, &i), 2) << l;
    // sscanf lets a tab in the format match any white space and ignores what follows the numbers,
    // so the length is checked as well: 13 fixed characters, the digits and the 200 p's.
    ASSERT_EQ(l.size(), std::string("7\t0\t10\t-\tt i ").size() + std::to_string(t).size() +
                            std::to_string(i).size() + 200);
    // Counts up for each thread, so a gap, a repeat or a swap fails at the first line that shows
    // it.
    ASSERT_EQ(i, next[t]++);
  }
  // After stop, records are dropped rather than left in a dead channel.
  logger_log(*logger, record("same.file", "late"));
  EXPECT_EQ(lines_of(read_all(tmp.path() / "same" / "file" / today_file())).size(), lines.size());
}

TEST(LoggerWriter, LinesOfThreadsTakingTurnsKeepTheirHandOverOrder) {
  TempDir tmp;
  LoggerConfig c = config_in(tmp.path());
  auto logger = start(c);
  // Each thread logs only when the other has handed its line over, so the
  // file must alternate strictly, whichever shard each thread uses.
  constexpr int kThreads = 3, kTurns = 3000;
  std::atomic<int> turn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread 1 takes 1, 4, 7 and so on, so the three threads share the numbers 0 to 8999 without
      // overlap.
      for (int i = t; i < kThreads * kTurns; i += kThreads) {
        while (turn.load(std::memory_order_acquire) != i) std::this_thread::yield();
        logger_log(*logger, record("turns", std::to_string(i)));
        // Passed on only after logger_log has returned, which for Info means that the channel has
        // taken the line.
        turn.store(i + 1, std::memory_order_release);
      }
    });
  }
  for (auto& th : threads) th.join();
  logger->stop();
  const auto lines = lines_of(read_all(tmp.path() / "turns" / today_file()));
  ASSERT_EQ(lines.size(), std::size_t{kThreads} * kTurns);
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], "7\t0\t10\t-\t" + std::to_string(i));
}

TEST(LoggerWriter, ForkedChildNeitherBlocksOnFlushNorOnAFullChannel) {
  TempDir tmp;
  LoggerConfig c = config_in(tmp.path());
  // Ten lines go into room for two, so a child that waited for the writer would hang.
  c.channel_capacity = 2;
  auto logger = start(c);
  logger_log(*logger, record("parent", "before"));
  logger->flush();  // the writer is idle when the process is copied
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, which skips destructors and exit handlers, so it does not
  // delete the temporary directories that the parent still uses.
  if (pid == 0) {
    // No writer thread in here: nothing may wait for one.
    for (int i = 0; i < 10; ++i) logger_log(*logger, record("child", "line"));
    logger->flush();
    logger->stop();
    logger.reset();  // its condition variables still count the parent's waiting writer
    ::_exit(0);
  }
  int status = 0;
  pid_t done = 0;
  // At most 500 looks 10 ms apart, about 5 s; waitpid gives 0 while the child still runs, and a
  // hung child is killed instead of being waited for without end.
  for (int i = 0; i < 500 && done == 0; ++i) {
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(10ms);
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_EQ(done, pid) << "the forked child hung";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's logger goes on unharmed.
  logger_log(*logger, record("parent", "after"));
  logger->stop();
  // "before" appears once: it had been flushed ahead of the fork, so the child's copy held nothing
  // left to write.
  EXPECT_EQ(read_all(tmp.path() / "parent" / today_file()), "7\t0\t10\t-\tbefore\n7\t0\t10\t-\tafter\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "child"));
}

TEST(LoggerWriter, UnwritableDirectoryReportsEveryEntry) {
  TempDir tmp;
  std::ofstream(tmp.path() / "plain") << "a file, not a directory";
  // A plain file in place of the directory fails for root too, which a missing write permission
  // would not.
  auto logger = start(config_in(tmp.path() / "plain"));
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) logger_log(*logger, record("x", "lost"));
  logger->flush();
  const std::string err = testing::internal::GetCapturedStderr();
  const auto lines = lines_of(err);
  ASSERT_EQ(lines.size(), 3u) << err;
  for (const auto& l : lines) EXPECT_THAT(l, testing::StartsWith("orvo-logger: write failed: Not a directory"));
}

TEST(LoggerWriter, FullChannelDropsDebugAndHoldsOtherLevels) {
  TempDir tmp;
  LoggerConfig c = config_in(tmp.path());
  c.channel_capacity = 4;
  auto logger = start(c);
  // The writer blocks opening a FIFO nobody reads yet, so the channel fills.
  const fs::path fifo = tmp.path() / "blocked" / today_file();
  fs::create_directories(fifo.parent_path());
  // Opening a FIFO for writing blocks until some process opens it for reading, which holds the
  // writer thread still.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  logger_log(*logger, record("blocked", "first"));
  // Give the writer time to take "first" and block in open().
  std::this_thread::sleep_for(200ms);
  int accepted = 0;
  // The filler goes to /dev/null, so it leaves nothing in the output checked later.
  while (logger->send({"/dev/null", "x\n"}, Logger::SendMode::DropWhenFull)) {
    ASSERT_LT(++accepted, 100) << "the channel never filled";
  }
  // Four and not three, because the writer has already taken "first" out of the channel.
  EXPECT_EQ(accepted, 4);

  // Debug returns at once; Info waits for room.
  logger_log(*logger, record("blocked", "debug dropped", LogLevel::Debug));
  std::atomic<bool> info_done{false};
  // Needs a thread of its own: the test thread must stay free to open the reading end.
  std::thread info([&] {
    logger_log(*logger, record("blocked", "info kept", LogLevel::Info));
    info_done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(info_done);

  // Opening the reading end lets the writer's open() go through, and the channel empties.
  // O_NONBLOCK makes this open return at once and keeps the read below from waiting.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  info.join();
  EXPECT_TRUE(info_done);
  // Both lines must be in the pipe before the single read below, which takes what is there and no
  // more.
  logger->stop();
  std::string got(4096, '\0');
  const ssize_t n = ::read(reader, got.data(), got.size());
  ::close(reader);
  ASSERT_GT(n, 0);
  got.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(got, "7\t0\t10\t-\tfirst\n7\t0\t10\t-\tinfo kept\n");
}

TEST(LoggerWriter, ThreadThatCannotStartIsAnIoError) {
  LoggerConfig c = config_in("/nonexistent");
  // A stack of 2^60 bytes does not fit the address space, so the thread cannot be created.
  c.writer_stack_bytes = std::uint64_t{1} << 60;
  auto r = logger_start(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, LoggerError::Kind::Io);
  EXPECT_THAT(r.error().to_string(), testing::MatchesRegex("Io\\(.+ \\(os error [0-9]+\\)\\)"));
}

// --- the process-wide logger, each case in a fresh process --------------------------

// A directory that the test and its fresh-process copy both name: the copy
// is a child of the test's process.
fs::path shared_dir(const char* name) {
  const bool in_child = !GTEST_FLAG_GET(internal_run_death_test).empty();
  const pid_t root = in_child ? ::getppid() : ::getpid();
  return fs::path("/tmp") / ("orvo_logger_" + std::string(name) + "_" + std::to_string(root));
}

class SharedDir {
 public:
  explicit SharedDir(const char* name) : path_(shared_dir(name)) {
    // The copy runs this constructor too; clearing the directory is left to the parent, which also
    // removes it after reading what the copy wrote.
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
      fs::create_directories(path_);
    }
  }
  ~SharedDir() {
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs `body` in a freshly started copy of this test binary, so the
// process-wide logger starts from nothing; the child's exit code is the verdict.
#define EXPECT_IN_FRESH_PROCESS(body)                                   \
  do {                                                                  \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                     \
    EXPECT_EXIT({ std::exit((body) ? 0 : 1); }, testing::ExitedWithCode(0), ""); \
  } while (0)

TEST(GlobalLogger, OrderlyExitWritesEveryLine) {
  SharedDir tmp("exit");
  const fs::path dir = tmp.path();
  // The copy runs the test from its start up to here, then the body, then exits, so the check
  // below happens in the parent alone. The extra parentheses keep the commas of the body inside
  // one macro argument.
  EXPECT_IN_FRESH_PROCESS(([&] {
    LoggerConfig c = config_in(dir);
    c.flush_interval_ms = 600000;  // nothing but the exit writes the buffers out
    if (!logging_init(c)) return false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 2500; ++i) logger_log(record("exit.test", "line " + std::to_string(t * 10000 + i)));
      });
    }
    for (auto& th : threads) th.join();
    // Leads to std::exit, which runs logger_shutdown through the handler that logging_init
    // registered.
    return true;
  }()));
  EXPECT_EQ(lines_of(read_all(dir / "exit" / "test" / today_file())).size(), 10000u);
}

TEST(GlobalLogger, FailedStartIsReportedOnceAndConsoleGoesOn) {
  SharedDir tmp("failed");
  const fs::path err_file = tmp.path() / "stderr";
  const fs::path dir = tmp.path() / "logs";
  EXPECT_IN_FRESH_PROCESS(([&] {
    // Standard error goes to a file, because the body has to read back what the logger printed
    // there.
    int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    LoggerConfig c = config_in(dir);
    c.writer_stack_bytes = std::uint64_t{1} << 60;
    const bool first = logging_init(c);
    const bool second = logging_init(c);
    console_log("orvo_books.server", LogLevel::Warn, "still on the console");
    logger_log(record("orvo_books.server", "dropped"));
    std::fflush(stderr);
    const std::string err = read_all(err_file);
    const auto lines = lines_of(err);
    return !first && !second && lines.size() == 2 &&
           lines[0].starts_with("orvo-logger: failed to initialise orvolib_core logger for orvo_books: Io(") &&
           lines[1] == "WARN: still on the console";
  }()));
  // The folders are made by the writer, so without its thread not even the log directory exists.
  EXPECT_FALSE(fs::exists(dir));
}

TEST(GlobalLogger, ConsoleLogPrintsThenLogs) {
  SharedDir tmp("console");
  const fs::path dir = tmp.path();
  EXPECT_IN_FRESH_PROCESS(([&] {
    if (!logging_init(config_in(dir))) return false;
    set_debug_logging(true);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    console_log("orvo_books.server", LogLevel::Info, "info line");
    console_log("orvo_books.server", LogLevel::Debug, "debug line");
    console_log("orvo_books.server", LogLevel::Warn, "warn line");
    console_log("orvo_books.server", LogLevel::Error, "error line");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    logger_flush();
    const auto lines = lines_of(read_all(dir / "orvo_books" / "server" / today_file()));
    if (out != "info line\nDEBUG: debug line\n" || err != "WARN: warn line\nERROR: error line\n") return false;
    if (lines.size() != 4) return false;
    // Only the tails are given, as console_log stamps the real time; the loop below merely checks
    // that this is not 0.
    const char* want[] = {"\t0\t10\t-\tinfo line", "\t0\t0\t-\tdebug line", "\t0\t30\t-\twarn line",
                          "\t0\t254\t-\terror line"};
    for (int i = 0; i < 4; ++i) {
      if (!lines[i].ends_with(want[i]) || lines[i].starts_with("0\t")) return false;
    }
    return true;
  }()));
}

TEST(GlobalLogger, DebugLinesOnlyWhenAskedFor) {
  struct Case {
    const char* name;
    std::optional<std::string> orvo_log;
    bool shown;
  };
  const Case cases[] = {
      {"unset", std::nullopt, false},
      {"info", std::string("info"), false},
      {"empty", std::string(""), false},
      {"debug", std::string("debug"), true},
      {"any case", std::string("DeBuG"), true},
      {"longer word", std::string("debugging"), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy runs the same loop and so arrives at the same number, and with it the same
    // directory.
    const std::string dir_name = "debug_" + std::to_string(n++);
    SharedDir tmp(dir_name.c_str());
    const fs::path dir = tmp.path();
    EXPECT_IN_FRESH_PROCESS(([&] {
      // Set in the copy before the first debug_enabled, which reads the environment once and
      // remembers it; hence a fresh process for every row.
      if (c.orvo_log) ::setenv("ORVO_LOG", c.orvo_log->c_str(), 1);
      else ::unsetenv("ORVO_LOG");
      if (!logging_init(config_in(dir))) return false;
      if (debug_enabled() != c.shown) return false;
      testing::internal::CaptureStdout();
      console_log("orvo_books.server", LogLevel::Debug, "debug line");
      console_log("orvo_books.server", LogLevel::Info, "info line");
      const std::string out = testing::internal::GetCapturedStdout();
      logger_flush();
      const auto lines = lines_of(read_all(dir / "orvo_books" / "server" / today_file()));
      const std::string want_out = c.shown ? "DEBUG: debug line\ninfo line\n" : "info line\n";
      if (out != want_out || lines.size() != (c.shown ? 2u : 1u)) return false;
      // Turned on and off at run time.
      if (set_debug_logging(!c.shown) != c.shown || debug_enabled() == c.shown) return false;
      return true;
    }()));
  }
}

}  // namespace
}  // namespace orvo::core
