#include "core/process/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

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

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&a_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&a_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&a_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&a_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_{};
  bool ok_ = false;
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

// Starts argv with standard input on /dev/null and standard output and error
// on the given descriptors (-1: /dev/null), default signal dispositions and an
// empty mask, optionally in a process group of its own.
Result<pid_t, ProcessError> spawn_child(const std::vector<std::string>& argv, const ProcessOptions& options,
                                        int out_fd, int err_fd, bool own_group) {
  if (argv.empty()) return Err{error_from_errno(ProcessError::Kind::Spawn, EINVAL)};
  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return Err{error_from_errno(ProcessError::Kind::Spawn, ENOMEM)};
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    ::posix_spawn_file_actions_adddup2(actions.get(), out_fd, STDOUT_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (err_fd >= 0) {
    ::posix_spawn_file_actions_adddup2(actions.get(), err_fd, STDERR_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.working_dir) {
    ::posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir->c_str());
  }

  // The server ignores SIGPIPE and may block signals on its threads; the
  // child starts with default dispositions and an empty mask.
  sigset_t empty_mask, defaults;
  sigemptyset(&empty_mask);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(attr.get(), 0);
  }
  ::posix_spawnattr_setflags(attr.get(), flags);
  ::posix_spawnattr_setsigmask(attr.get(), &empty_mask);
  ::posix_spawnattr_setsigdefault(attr.get(), &defaults);

  std::vector<std::string> args(argv.begin(), argv.end());
  auto arg_ptrs = pointers(args);
  auto env = child_environment(options);
  auto env_ptrs = pointers(env);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, arg_ptrs[0], actions.get(), attr.get(), arg_ptrs.data(),
                                env_ptrs.data());
  if (rc != 0) return Err{error_from_errno(ProcessError::Kind::Spawn, rc)};
  return pid;
}

}  // namespace

Result<ProcessOutput, ProcessError> run_process(const std::vector<std::string>& argv,
                                                const ProcessOptions& options) {
  if (argv.empty()) return Err{error_from_errno(ProcessError::Kind::Spawn, EINVAL)};

  Pipe out_pipe, err_pipe;
  ORVO_TRY(make_pipe(out_pipe));
  ORVO_TRY(make_pipe(err_pipe));

  const bool own_group = options.timeout.has_value();
  ORVO_ASSIGN_OR_RETURN(const pid_t pid,
                        spawn_child(argv, options, out_pipe.write.get(), err_pipe.write.get(), own_group));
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
    const int timeout_ms = remaining_ms();
    if (options.timeout && timeout_ms == 0) {
      result.timed_out = true;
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

Result<ChildProcess, ProcessError> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                       const ProcessOptions& options,
                                                       const ChildOutput& output) {
  Pipe out_pipe;
  if (output.capture_stdout) ORVO_TRY(make_pipe(out_pipe));
  int err_fd = output.inherit_stderr ? STDERR_FILENO : -1;
  if (output.capture_stdout && output.merge_stderr) err_fd = out_pipe.write.get();
  ORVO_ASSIGN_OR_RETURN(const pid_t pid,
                        spawn_child(argv, options, out_pipe.write.get(), err_fd, output.own_group));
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
