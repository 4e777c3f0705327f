// run_process: the project's one way to start a child program and wait for
// it; ChildProcess: the same for a program that runs on beside its owner.
//
// The child gets an argument vector (never a shell), standard input on
// /dev/null, and both output pipes, which the caller drains together so a
// child that fills one pipe while we wait on the other cannot deadlock. The
// call blocks until the child has ended and been reaped; no path leaves a
// zombie or an open descriptor behind. With a time-out the child runs in a
// process group of its own, and the whole group is killed when time runs out.
//
// A child holds descriptors 0-2 and nothing else: every other descriptor of
// the process (listeners, connections, other calls' pipes) is closed at its
// exec, whether or not it was opened close-on-exec. A child of run_process
// is killed when the thread that started it ends (the whole process ending
// among it), so a crash of its owner leaves no git or helper running on.
//
// Thread safety: any thread may call run_process at any time; calls share
// nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.hpp"

namespace orvo::core {

struct ProcessOptions {
  // Working directory of the child; the caller's when absent.
  std::optional<std::filesystem::path> working_dir;
  // Variables set (or overridden) on top of the caller's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Variables removed from the child's environment.
  std::vector<std::string> env_remove;
  // Kill the child (and its process group) after this long.
  std::optional<std::chrono::milliseconds> timeout;
  // run_process only: kill the child (and its process group) once neither
  // of its outputs has given a byte for this long (a child waiting on a
  // peer that never answers).
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Each of standard output and error keeps at most this many bytes, so a
  // chatty child cannot exhaust memory; the rest is read and dropped, and a
  // note of how much was dropped ends the text.
  std::size_t max_captured_bytes = 16u << 20;
  // ChildProcess only (run_process always does it): the child gets SIGKILL
  // when the thread that spawned it ends, which includes every way the
  // owning process can end. Only for a child whose spawning thread outlives
  // it (a print on a pool thread); a peer started by a short-lived thread
  // must not use it.
  bool end_with_owner = false;
};

struct ProcessOutput {
  int exit_code = -1;   // exit status; -1 when the child ended by a signal
  int signal = 0;       // the terminating signal, 0 when it exited normally
  bool timed_out = false;
  bool went_quiet = false;  // timed out by idle_timeout
  std::string out;      // what the child wrote to standard output (capped)
  std::string err;      // what the child wrote to standard error (capped)
  std::size_t out_dropped = 0;  // bytes beyond the cap, not kept
  std::size_t err_dropped = 0;

  // A run that timed out is never a success, even when the child itself
  // exited 0 and only a grandchild held the pipes open.
  bool success() const { return exit_code == 0 && !timed_out; }
};

// The child could not be started (program missing, not executable, bad
// working directory) or its pipes failed.
struct ProcessError {
  enum class Kind { Spawn, Io };
  Kind kind = Kind::Spawn;
  int code = 0;         // errno
  std::string message;  // "<description> (os error <code>)"
  std::string to_string() const { return message; }
};

// argv[0] is looked up through PATH when it holds no "/".
Result<ProcessOutput, ProcessError> run_process(const std::vector<std::string>& argv,
                                                const ProcessOptions& options = {});

// Where a long-running child's output goes. Standard output is either read
// by the owner (read_line) or discarded; standard error is either shared with
// the caller or discarded.
struct ChildOutput {
  bool capture_stdout = false;
  bool inherit_stderr = true;
  // With capture_stdout: standard error joins the captured output, so the
  // owner reads both in the order written (a job runner's log).
  bool merge_stderr = false;
  // The child leads a process group of its own, and stop() ends the whole
  // group, so helpers it started do not outlive it.
  bool own_group = false;
};

// When process `pid` started, in clock ticks since boot (field 22 of
// /proc/<pid>/stat); none when there is no such process. With the pid it
// names one process for good: a pid handed to a later process gives another
// start time.
std::optional<std::uint64_t> process_start_time(int pid);

// A program that runs on beside its owner, such as a peer service. The owner
// stops it explicitly or by letting the object go: SIGTERM, then SIGKILL after
// the grace period, and the child is always reaped. `timeout` of the options
// is not used here. One owner thread; movable, not copyable.
class ChildProcess {
 public:
  static Result<ChildProcess, ProcessError> spawn(const std::vector<std::string>& argv,
                                                  const ProcessOptions& options = {},
                                                  const ChildOutput& output = {});
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int pid() const { return pid_; }
  // The next line of captured standard output, without its line feed; fails
  // when the child has closed its output (EPIPE) or nothing arrives within
  // `timeout` (ETIMEDOUT).
  Result<std::string, ProcessError> read_line(std::chrono::milliseconds timeout);
  // False once the child has ended (it is reaped then, or by stop() when it
  // runs in its own group).
  bool running();
  // SIGTERM, up to `grace` to exit, then SIGKILL. The exit status, or -1 when
  // it ended by a signal or had to be killed.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // Waits for the child to end on its own; its exit status, or -1 when it
  // ended by a signal.
  int wait();
  // Output read but not yet given as a line: after the end of output, the
  // text after the last line feed. Taken out, so a second call gives "".
  std::string take_partial_line() { return std::exchange(pending_, std::string()); }

 private:
  ChildProcess(int pid, int out_fd, bool own_group) : pid_(pid), out_fd_(out_fd), own_group_(own_group) {}
  void signal(int sig) const;
  int pid_ = -1;
  int out_fd_ = -1;
  int exit_status_ = -1;
  bool own_group_ = false;
  std::string pending_;
};

}  // namespace orvo::core
