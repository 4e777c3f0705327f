#include "core/process/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/env/env.hpp"
#include "core/fs/unique_fd.hpp"

extern char** environ;

namespace orvo::core {
namespace {

ProcessError error_from_errno(ProcessError::Kind kind, int code) {
  return ProcessError{kind, code, fmt::format("{} (os error {})", std::strerror(code), code)};
}

using Fd = UniqueFd;

struct Pipe {
  Fd read;
  Fd write;
};

Result<void, ProcessError> make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err{error_from_errno(ProcessError::Kind::Io, errno)};
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return {};
}

// Owns a started child until it has been reaped. If the caller leaves early
// (an I/O error while draining), the child is killed and reaped here.
class Child {
 public:
  explicit Child(pid_t pid, bool own_group) : pid_(pid), own_group_(own_group) {}
  ~Child() {
    if (pid_ > 0) {
      kill_now();
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void kill_now() const {
    if (pid_ <= 0) return;
    if (own_group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  // Non-blocking when `block` is false; true once the child is reaped.
  bool reap(bool block, int& status) {
    while (true) {
      const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return true;
      }
      if (r == 0) return false;
      if (errno == EINTR) continue;
      pid_ = -1;  // ECHILD: someone else reaped it; nothing left to wait for
      status = 0;
      return true;
    }
  }

 private:
  pid_t pid_;
  bool own_group_;
};

std::string_view env_name(std::string_view entry) {
  const auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = env_name(entry);
    bool replaced = false;
    for (const auto& [k, v] : options.env) replaced = replaced || k == name;
    for (const auto& k : options.env_remove) replaced = replaced || k == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

namespace {

// Everything the child needs, prepared before the vfork: until its exec the
// child runs on our memory and stack, and a child of a threaded process may
// only make async-signal-safe calls, so it allocates and returns nothing.
struct ExecPlan {
  std::vector<std::string> candidates;  // programs to try, in PATH order
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> arg_ptrs;
  std::vector<char*> env_ptrs;
  const char* working_dir = nullptr;
  int in_fd = -1, out_fd = -1, err_fd = -1;
  int report_fd = -1;  // gets errno when the child fails before exec
  bool own_group = false;
  bool end_with_owner = false;
  pid_t owner = 0;
  int max_fd = 0;      // for the fallback when close_range is missing
};

std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  // Through core/env, which orders reads against the server's own writes.
  const std::string path = env_get("PATH").value_or("/bin:/usr/bin");
  const std::string_view dirs = path;
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= dirs.size()) {
    auto colon = dirs.find(':', pos);
    if (colon == std::string_view::npos) colon = dirs.size();
    const auto dir = dirs.substr(pos, colon - pos);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    pos = colon + 1;
  }
  return out;
}

// A descriptor the child moves onto 0-2 must not itself sit on 0-2, or one
// move could overwrite the source of the next.
int lift_above_stdio(int fd) { return fd >= 0 && fd <= STDERR_FILENO ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd; }

[[noreturn]] void child_fail(int report_fd) {
  const int code = errno;
  ssize_t ignored = ::write(report_fd, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

// Runs in the child, between vfork and exec.
[[noreturn]] void exec_child(const ExecPlan& plan) {
  if (plan.own_group) ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (const int sig : {SIGPIPE, SIGINT, SIGTERM}) ::sigaction(sig, &dfl, nullptr);
  if (plan.end_with_owner) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan.report_fd);
    // The owner may have ended before the signal was armed.
    if (::getppid() != plan.owner) ::_exit(127);
  }
  const int in = lift_above_stdio(plan.in_fd);
  const int out = lift_above_stdio(plan.out_fd);
  const int err = lift_above_stdio(plan.err_fd);
  if (in < 0 || out < 0 || err < 0) child_fail(plan.report_fd);
  if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
    child_fail(plan.report_fd);
  }
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) child_fail(plan.report_fd);
  // Whatever else the process holds (listeners, connections, files opened
  // without O_CLOEXEC by a library) ends at exec.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < plan.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  int failure = ENOENT;
  for (const auto& candidate : plan.candidates) {
    ::execve(candidate.c_str(), plan.arg_ptrs.data(), plan.env_ptrs.data());
    // As a PATH search does: a later directory may still hold it.
    if (errno == EACCES) failure = EACCES;
    else if (errno != ENOENT && errno != ENOTDIR) {
      failure = errno;
      break;
    }
  }
  errno = failure;
  child_fail(plan.report_fd);
}

int open_null(int flags) { return ::open("/dev/null", flags | O_CLOEXEC); }

int descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1 << 16;
  return static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20));
}

// Starts argv with standard input on /dev/null and standard output and error
// on the given descriptors (-1: /dev/null), default signal dispositions and an
// empty mask, only descriptors 0-2 open, optionally in a process group of its
// own and bound to die with the calling thread.
Result<pid_t, ProcessError> spawn_child(const std::vector<std::string>& argv, const ProcessOptions& options,
                                        int out_fd, int err_fd, bool own_group, bool end_with_owner) {
  if (argv.empty()) return Err{error_from_errno(ProcessError::Kind::Spawn, EINVAL)};
  ExecPlan plan;
  plan.candidates = exec_candidates(argv[0]);
  plan.args.assign(argv.begin(), argv.end());
  plan.arg_ptrs = pointers(plan.args);
  plan.env = child_environment(options);
  plan.env_ptrs = pointers(plan.env);
  if (options.working_dir) plan.working_dir = options.working_dir->c_str();
  plan.own_group = own_group;
  plan.end_with_owner = end_with_owner;
  plan.owner = ::getpid();
  plan.max_fd = descriptor_limit();

  Fd null_in(open_null(O_RDONLY));
  Fd null_out(out_fd < 0 || err_fd < 0 ? open_null(O_WRONLY) : -1);
  if (!null_in.valid() || (!null_out.valid() && (out_fd < 0 || err_fd < 0))) {
    return Err{error_from_errno(ProcessError::Kind::Spawn, errno)};
  }
  plan.in_fd = null_in.get();
  plan.out_fd = out_fd >= 0 ? out_fd : null_out.get();
  plan.err_fd = err_fd >= 0 ? err_fd : null_out.get();
  Pipe report;
  ORVO_TRY(make_pipe(report));
  plan.report_fd = report.write.get();

  // No handler may run in the child before exec: every signal stays blocked
  // across the vfork and the child sets its own mask. A vfork copies no page
  // tables, so a large server starts a child as fast as a small one.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = ::vfork();
  if (pid == 0) exec_child(plan);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return Err{error_from_errno(ProcessError::Kind::Spawn, fork_errno)};
  report.write.reset();

  int code = 0;
  ssize_t got;
  while ((got = ::read(report.read.get(), &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof code)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Err{error_from_errno(ProcessError::Kind::Spawn, code)};
  }
  return pid;
}

}  // namespace

Result<ProcessOutput, ProcessError> run_process(const std::vector<std::string>& argv,
                                                const ProcessOptions& options) {
  if (argv.empty()) return Err{error_from_errno(ProcessError::Kind::Spawn, EINVAL)};

  Pipe out_pipe, err_pipe;
  ORVO_TRY(make_pipe(out_pipe));
  ORVO_TRY(make_pipe(err_pipe));

  const bool own_group = options.timeout.has_value() || options.idle_timeout.has_value();
  ORVO_ASSIGN_OR_RETURN(const pid_t pid,
                        spawn_child(argv, options, out_pipe.write.get(), err_pipe.write.get(), own_group,
                                    /*end_with_owner=*/true));
  Child child(pid, own_group);
  out_pipe.write.reset();
  err_pipe.write.reset();

  using Clock = std::chrono::steady_clock;
  const auto deadline = options.timeout ? Clock::now() + *options.timeout : Clock::time_point::max();
  auto remaining_ms = [&]() -> int {
    if (!options.timeout) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
  };

  auto last_output = Clock::now();
  // The wait of one poll: up to the deadline, and up to the end of the quiet
  // time allowed; 0 once either has passed.
  auto wait_ms = [&]() -> int {
    int wait = remaining_ms();
    if (!options.idle_timeout) return wait;
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
        last_output + *options.idle_timeout - Clock::now());
    const int idle_ms = quiet.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(quiet.count(), 1 << 30));
    return wait < 0 ? idle_ms : std::min(wait, idle_ms);
  };

  ProcessOutput result;
  char buf[65536];
  while (out_pipe.read.valid() || err_pipe.read.valid()) {
    pollfd fds[2];
    nfds_t n = 0;
    Fd* owners[2];
    std::string* sinks[2];
    std::size_t* dropped[2];
    if (out_pipe.read.valid()) {
      fds[n] = {out_pipe.read.get(), POLLIN, 0};
      owners[n] = &out_pipe.read;
      dropped[n] = &result.out_dropped;
      sinks[n++] = &result.out;
    }
    if (err_pipe.read.valid()) {
      fds[n] = {err_pipe.read.get(), POLLIN, 0};
      owners[n] = &err_pipe.read;
      dropped[n] = &result.err_dropped;
      sinks[n++] = &result.err;
    }
    const int timeout_ms = wait_ms();
    if ((options.timeout || options.idle_timeout) && timeout_ms == 0) {
      result.timed_out = true;
      result.went_quiet = remaining_ms() != 0;
      break;
    }
    const int ready = ::poll(fds, n, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Err{error_from_errno(ProcessError::Kind::Io, errno)};
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        last_output = Clock::now();
        const std::size_t size = static_cast<std::size_t>(got);
        const std::size_t room = options.max_captured_bytes - std::min(options.max_captured_bytes, sinks[i]->size());
        const std::size_t kept = std::min(room, size);
        sinks[i]->append(buf, kept);
        *dropped[i] += size - kept;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->reset();
      }
    }
  }

  for (auto [text, dropped] : {std::pair{&result.out, result.out_dropped}, std::pair{&result.err, result.err_dropped}})
    if (dropped > 0) *text += fmt::format("\n[{} more bytes of output dropped]\n", dropped);

  int status = 0;
  if (!result.timed_out) {
    // Both pipes are closed; the child may still run (it closed its outputs).
    while (!child.reap(!options.timeout, status)) {
      if (remaining_ms() == 0) {
        result.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (result.timed_out) {
    child.kill_now();
    child.reap(true, status);
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::optional<std::uint64_t> process_start_time(int pid) {
  if (pid <= 0) return std::nullopt;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  const std::string_view stat(buf, static_cast<std::size_t>(n));
  // The name (field 2) may hold blanks and parentheses: count from its end.
  auto pos = stat.rfind(')');
  if (pos == std::string_view::npos) return std::nullopt;
  for (int field = 2; field < 22; ++field) {
    pos = stat.find(' ', pos + 1);
    if (pos == std::string_view::npos) return std::nullopt;
  }
  std::uint64_t ticks = 0;
  bool any = false;
  for (std::size_t i = pos + 1; i < stat.size() && stat[i] >= '0' && stat[i] <= '9'; ++i) {
    ticks = ticks * 10 + static_cast<std::uint64_t>(stat[i] - '0');
    any = true;
  }
  if (!any) return std::nullopt;
  return ticks;
}

Result<ChildProcess, ProcessError> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                       const ProcessOptions& options,
                                                       const ChildOutput& output) {
  Pipe out_pipe;
  if (output.capture_stdout) ORVO_TRY(make_pipe(out_pipe));
  int err_fd = output.inherit_stderr ? STDERR_FILENO : -1;
  if (output.capture_stdout && output.merge_stderr) err_fd = out_pipe.write.get();
  ORVO_ASSIGN_OR_RETURN(const pid_t pid,
                        spawn_child(argv, options, out_pipe.write.get(), err_fd, output.own_group,
                                    options.end_with_owner));
  return ChildProcess(pid, out_pipe.read.release(), output.own_group);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_fd_(std::exchange(other.out_fd_, -1)), exit_status_(other.exit_status_),
      own_group_(other.own_group_), pending_(std::move(other.pending_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    if (out_fd_ >= 0) ::close(out_fd_);
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    exit_status_ = other.exit_status_;
    own_group_ = other.own_group_;
    pending_ = std::move(other.pending_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  stop();
  if (out_fd_ >= 0) ::close(out_fd_);
}

Result<std::string, ProcessError> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) return Err{error_from_errno(ProcessError::Kind::Io, EBADF)};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Err{error_from_errno(ProcessError::Kind::Io, ETIMEDOUT)};
    pollfd pfd{out_fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Err{error_from_errno(ProcessError::Kind::Io, errno)};
    }
    if (ready == 0) continue;
    char buf[4096];
    const ssize_t got = ::read(out_fd_, buf, sizeof buf);
    if (got > 0) {
      pending_.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return Err{error_from_errno(ProcessError::Kind::Io, EPIPE)};
    } else if (errno != EINTR && errno != EAGAIN) {
      return Err{error_from_errno(ProcessError::Kind::Io, errno)};
    }
  }
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  if (own_group_) {
    // Not reaped here: stop() still has to end the rest of the group.
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    return r == 0 && info.si_pid != pid_;
  }
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
  return false;
}

int ChildProcess::wait() {
  if (pid_ <= 0) return exit_status_;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  exit_status_ = (r == pid_ && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
  return exit_status_;
}

void ChildProcess::signal(int sig) const { ::kill(own_group_ ? -pid_ : pid_, sig); }

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return exit_status_;
  signal(SIGTERM);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + grace;
  bool ended = false;
  while (!ended) {
    // Wait for the exit without reaping, so the group id cannot be reused
    // before the stragglers of the group are killed below.
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid_) {
      ended = true;
    } else if (r < 0 && errno != EINTR) {
      ended = true;
    } else if (Clock::now() >= deadline) {
      signal(SIGKILL);
      ended = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (own_group_) ::kill(-pid_, SIGKILL);
  return wait();
}

}  // namespace orvo::core
