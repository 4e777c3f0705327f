#include "core/process/run.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvo::core {
namespace {

using namespace std::chrono_literals;

ProcessOptions timeout_after(std::chrono::milliseconds t) {
  ProcessOptions o;
  o.timeout = t;
  return o;
}

ProcessOptions in_dir(std::filesystem::path d) {
  ProcessOptions o;
  o.working_dir = std::move(d);
  return o;
}

int open_fd_count() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

TEST(RunProcess, ExitCodesAndOutput) {
  struct Case {
    std::string script;
    int exit_code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"exit 0", 0, "", ""},
      {"echo hi; exit 3", 3, "hi\n", ""},
      {"echo oops >&2; exit 1", 1, "", "oops\n"},
      {"printf a; printf b >&2; printf c", 0, "ac", "b"},
  };
  for (const auto& c : cases) {
    auto r = run_process({"sh", "-c", c.script});
    ASSERT_TRUE(r.ok()) << c.script;
    EXPECT_EQ(r->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r->signal, 0) << c.script;
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
    EXPECT_EQ(r->success(), c.exit_code == 0);
  }
}

TEST(RunProcess, ArgumentsAreNotShellWords) {
  auto r = run_process({"printf", "%s|", "a b", "$HOME", "*", "; rm -rf /"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "a b|$HOME|*|; rm -rf /|");
}

TEST(RunProcess, LargeOutputOnBothPipesDoesNotDeadlock) {
  // 4 MiB on each pipe, written interleaved: far more than a pipe buffer.
  const std::string script =
      "i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero; head -c 65536 /dev/zero >&2; "
      "i=$((i+1)); done";
  auto r = run_process({"sh", "-c", script}, timeout_after(60s));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out.size(), 64u * 65536u);
  EXPECT_EQ(r->err.size(), 64u * 65536u);
}

TEST(RunProcess, EnvironmentOverrideAndRemoval) {
  ::setenv("ORVO_RUN_TEST_KEEP", "kept", 1);
  ::setenv("ORVO_RUN_TEST_DROP", "dropped", 1);
  ::setenv("ORVO_RUN_TEST_OVER", "old", 1);
  ProcessOptions opts;
  opts.env = {{"ORVO_RUN_TEST_OVER", "new"}, {"ORVO_RUN_TEST_ADD", "added"}};
  opts.env_remove = {"ORVO_RUN_TEST_DROP"};
  auto r = run_process({"sh", "-c",
                        "echo \"$ORVO_RUN_TEST_KEEP,${ORVO_RUN_TEST_DROP-unset},"
                        "$ORVO_RUN_TEST_OVER,$ORVO_RUN_TEST_ADD\"; env | grep -c ORVO_RUN_TEST_OVER"},
                       opts);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "kept,unset,new,added\n1\n");  // overridden once, not twice
}

TEST(RunProcess, WorkingDirectoryAndClosedStdin) {
  const auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  auto r = run_process({"sh", "-c", "pwd; cat; echo end"}, in_dir(dir));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, dir.string() + "\nend\n");  // cat sees EOF at once
}

TEST(RunProcess, MissingProgramAndBadDirectoryAreSpawnErrors) {
  auto r = run_process({"orvo-no-such-program-xyz"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProcessError::Kind::Spawn);
  EXPECT_EQ(r.error().code, ENOENT);
  EXPECT_NE(r.error().to_string().find("os error 2"), std::string::npos);

  auto d = run_process({"true"}, in_dir(std::filesystem::path("/no/such/dir/xyz")));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind, ProcessError::Kind::Spawn);

  EXPECT_FALSE(run_process({}).ok());
}

TEST(RunProcess, SignalIsReported) {
  auto r = run_process({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_FALSE(r->success());
}

TEST(RunProcess, TimeoutKillsTheWholeGroup) {
  const auto start = std::chrono::steady_clock::now();
  // The grandchild holds the pipes open; it must die with the group.
  auto r = run_process({"sh", "-c", "echo started; sleep 30 & sleep 30"}, timeout_after(300ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_LT(took, 10s);

  // The child exits 0 at once, but its grandchild keeps the pipes open past
  // the time-out: a run that timed out is never a success.
  auto exited = run_process({"sh", "-c", "sleep 30 & exit 0"}, timeout_after(300ms));
  ASSERT_TRUE(exited.ok());
  EXPECT_TRUE(exited->timed_out);
  EXPECT_EQ(exited->exit_code, 0);
  EXPECT_FALSE(exited->success());

  // A child that closes its outputs but keeps running is timed out too.
  auto quiet = run_process({"sh", "-c", "exec >&- 2>&-; sleep 30"}, timeout_after(300ms));
  ASSERT_TRUE(quiet.ok());
  EXPECT_TRUE(quiet->timed_out);
}

// A child that goes quiet past the idle time is ended with its group;
// one that keeps talking runs on past it, within its overall time-out.
TEST(RunProcess, IdleTimeoutEndsAQuietChildOnly) {
  ProcessOptions idle = timeout_after(60s);
  idle.idle_timeout = 400ms;
  struct Case {
    const char* script;
    bool timed_out;
    const char* out;
  };
  const Case cases[] = {
      {"echo started; sleep 30 & sleep 30", true, "started\n"},
      {"echo started >&2; exec sleep 30", true, ""},
      // Ten lines 100 ms apart: a second in all, never 400 ms quiet.
      {"for i in 1 2 3 4 5 6 7 8 9 10; do echo $i; sleep 0.1; done", false, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n"},
  };
  for (const auto& c : cases) {
    auto r = run_process({"sh", "-c", c.script}, idle);
    ASSERT_TRUE(r.ok()) << c.script;
    EXPECT_EQ(r->timed_out, c.timed_out) << c.script;
    EXPECT_EQ(r->went_quiet, c.timed_out) << c.script;
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->success(), !c.timed_out) << c.script;
  }
  // The overall time-out is no idle one.
  auto r = run_process({"sh", "-c", "while true; do echo x; sleep 0.05; done"}, [] {
    ProcessOptions o = timeout_after(500ms);
    o.idle_timeout = 10s;
    return o;
  }());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->went_quiet);
}

TEST(RunProcess, CapturedOutputIsCapped) {
  ProcessOptions capped;
  capped.max_captured_bytes = 1000;
  // The child writes far past the cap on both pipes and must still run to
  // its end: the rest is read and dropped, not left to block the child.
  auto r = run_process({"sh", "-c", "head -c 300000 /dev/zero; head -c 999 /dev/zero >&2; echo done >&2"}, capped);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out_dropped, 299000u);
  EXPECT_EQ(r->out, std::string(1000, '\0') + "\n[299000 more bytes of output dropped]\n");
  EXPECT_EQ(r->err_dropped, 4u);
  EXPECT_EQ(r->err.substr(0, 1000), std::string(999, '\0') + "d");
  EXPECT_EQ(r->err.substr(1000), "\n[4 more bytes of output dropped]\n");

  auto exact = run_process({"sh", "-c", "head -c 1000 /dev/zero"}, capped);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->out_dropped, 0u);
  EXPECT_EQ(exact->out, std::string(1000, '\0'));

  EXPECT_EQ(ProcessOptions{}.max_captured_bytes, 16u << 20);
}

// Descriptors the caller opened without O_CLOEXEC (as libraries and
// streams do) and a listening socket: none of them may reach a child.
class LeakyDescriptors {
 public:
  LeakyDescriptors() {
    file_ = ::open("/dev/null", O_RDONLY);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_ = std::filesystem::temp_directory_path() / ("orvo_run_test_" + std::to_string(::getpid()) + ".sock");
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 4) == 0;
  }
  ~LeakyDescriptors() {
    ::close(file_);
    ::close(listener_);
    std::filesystem::remove(path_);
  }
  bool ok() const { return file_ > 2 && bound_; }

 private:
  int file_ = -1;
  int listener_ = -1;
  bool bound_ = false;
  std::filesystem::path path_;
};

// The shell lists its own descriptors through another program, so nothing
// opened for the listing itself shows.
const std::vector<std::string> kListOwnDescriptors = {"sh", "-c", "ls /proc/$$/fd"};

TEST(RunProcess, ChildHoldsOnlyItsStandardDescriptors) {
  LeakyDescriptors leaky;
  ASSERT_TRUE(leaky.ok());
  for (const bool with_timeout : {false, true}) {
    auto r = run_process(kListOwnDescriptors, with_timeout ? timeout_after(10s) : ProcessOptions{});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, "0\n1\n2\n") << "with time-out: " << with_timeout;
  }
}

TEST(RunProcess, NoDescriptorOrZombieLeft) {
  const int before = open_fd_count();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(run_process({"true"}).ok());
    ASSERT_FALSE(run_process({"orvo-no-such-program-xyz"}).ok());
  }
  EXPECT_EQ(open_fd_count(), before);
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // no unreaped child of ours
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace orvo::core
