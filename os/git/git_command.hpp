// Every git child process is started here, the way every git step runs it:
// argument vector, standard input closed, no terminal prompt (a missing
// credential fails instead of waiting), no pager.
//
// Commands that reach a remote (clone, fetch, pull, push) also get an
// overall deadline and low-speed limits; past the deadline the whole process
// group of git and its helpers is killed, so a host that accepts and never
// answers costs at most that long; and they report their progress, so that
// one that gives nothing for kGitIdleTimeout is ended then. Credentials of an address never go into
// the argument vector or a file: they reach git through the environment of
// its child, read by a credential helper that only answers requests.
//
// Blocks the calling thread until git ends; any thread may call it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/process/run.hpp"
#include "os/git/git_url.hpp"

namespace orvo::os {

// The longest a network command may run, and the slowest transfer it keeps
// up with (bytes a second over the given seconds).
inline constexpr std::chrono::seconds kGitNetworkTimeout{300};
// The longest a network command may go without a byte from git (which
// reports its progress as data arrives): a host that accepts and never
// answers holds a command this long, not the whole time-out.
inline constexpr std::chrono::seconds kGitIdleTimeout{30};
inline constexpr int kGitLowSpeedLimit = 1000;
inline constexpr int kGitLowSpeedSeconds = 30;

struct GitRemote {
  std::string host;  // named when the command times out
  std::optional<GitCredentials> credentials;
  std::chrono::milliseconds timeout = kGitNetworkTimeout;
  // Several commands of one step share one time-out: none runs past this.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::milliseconds idle_timeout = kGitIdleTimeout;
};

// Runs `git <args...>` with `dir`, when given, as its working directory.
core::Result<core::ProcessOutput, core::ProcessError> run_git_in(const std::optional<std::filesystem::path>& dir,
                                                                 std::vector<std::string> args);

// Runs `git <args...>` that talks to `remote`, in `dir` when given.
core::Result<core::ProcessOutput, core::ProcessError> run_git_remote(const std::optional<std::filesystem::path>& dir,
                                                                     std::vector<std::string> args,
                                                                     const GitRemote& remote);

// Why a git command failed, for a message: its standard error with every
// address redacted (of a progress line its last state only), or, when it
// ran out of time or went quiet for the idle time, that the host did not
// answer within that time.
std::string git_failure_text(const core::ProcessOutput& out, const GitRemote& remote);

}  // namespace orvo::os
