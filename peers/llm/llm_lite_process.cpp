#include "peers/llm/llm_lite_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace orvo::peers {
namespace {

void reap(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

core::Result<std::unique_ptr<LlmLiteProcess>, std::string> LlmLiteProcess::start(
    const std::string& binary, const std::vector<std::string>& extra_args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::Err{std::string("pipe: ") + std::strerror(errno)};

  std::vector<std::string> args = {binary, "--port", "0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return core::Err{"cannot start " + binary + ": " + std::strerror(rc)};
  }

  // The first line on its standard output is the bound port.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[64];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  unsigned long port = 0;
  try {
    port = std::stoul(line);
  } catch (const std::exception&) {
    port = 0;
  }
  if (port == 0 || port > 65535) {
    reap(pid);
    ::close(fds[0]);
    return core::Err{"orvo_llm_lite printed no port (got \"" + line + "\")"};
  }
  return std::unique_ptr<LlmLiteProcess>(new LlmLiteProcess(pid, fds[0], static_cast<std::uint16_t>(port)));
}

LlmLiteProcess::~LlmLiteProcess() {
  reap(pid_);
  ::close(out_fd_);
}

std::string LlmLiteProcess::base_url(const std::string& base_path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + base_path;
}

}  // namespace orvo::peers
