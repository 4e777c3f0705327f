#include "os/git/git_command.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text/utf8.hpp"

namespace orvo::os {
namespace {

constexpr const char* kUserVariable = "ORVO_GIT_USERNAME";
constexpr const char* kSecretVariable = "ORVO_GIT_PASSWORD";

// Fixed text: the values come from the child's environment, never from the
// command line. Only "get" is answered, so git never asks it to store them.
constexpr const char* kCredentialHelper =
    "credential.helper=!f() { test \"$1\" = get || exit 0; "
    "printf 'username=%s\\npassword=%s\\n' \"$ORVO_GIT_USERNAME\" \"$ORVO_GIT_PASSWORD\"; }; f";

core::ProcessOptions base_options() {
  core::ProcessOptions o;
  o.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_PAGER", "cat"}};
  // Never handed down from our own environment by accident.
  o.env_remove = {kUserVariable, kSecretVariable};
  return o;
}

}  // namespace

core::Result<core::ProcessOutput, core::ProcessError> run_git_in(const std::optional<std::filesystem::path>& dir,
                                                                 std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  core::ProcessOptions options = base_options();
  options.working_dir = dir;
  return core::run_process(args, options);
}

core::Result<core::ProcessOutput, core::ProcessError> run_git_remote(const std::optional<std::filesystem::path>& dir,
                                                                     std::vector<std::string> args,
                                                                     const GitRemote& remote) {
  std::vector<std::string> argv{"git",
                                "-c",
                                fmt::format("http.lowSpeedLimit={}", kGitLowSpeedLimit),
                                "-c",
                                fmt::format("http.lowSpeedTime={}", kGitLowSpeedSeconds)};
  core::ProcessOptions options = base_options();
  if (remote.credentials) {
    // The empty value first drops the user's own helpers, so none of them
    // stores what we hand over.
    argv.insert(argv.end(), {"-c", "credential.helper=", "-c", kCredentialHelper});
    options.env.emplace_back(kUserVariable, remote.credentials->username);
    options.env.emplace_back(kSecretVariable, remote.credentials->password);
  }
  // Progress on standard error while data arrives: the quiet of a host
  // that sends nothing is what ends the command early.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-C") {
      ++i;
      continue;
    }
    if (args[i] == "clone" || args[i] == "fetch" || args[i] == "pull" || args[i] == "push") {
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, "--progress");
    }
    break;
  }
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  if (dir) options.working_dir = *dir;
  options.timeout = remote.timeout;
  options.idle_timeout = remote.idle_timeout;
  if (remote.deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*remote.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      core::ProcessOutput out;
      out.timed_out = true;
      return out;
    }
    options.timeout = std::min(remote.timeout, left);
  }
  return core::run_process(argv, options);
}

namespace {

// Of each line, what follows its last carriage return: a progress line's
// last state.
std::string without_progress_states(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (const auto cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
    out += line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::string git_failure_text(const core::ProcessOutput& out, const GitRemote& remote) {
  if (out.timed_out) {
    const auto waited = out.went_quiet ? remote.idle_timeout : remote.timeout;
    const double seconds = static_cast<double>(waited.count()) / 1000.0;
    return fmt::format("no answer from {} within {:g} s", remote.host.empty() ? "the remote" : remote.host, seconds);
  }
  return redact_url_credentials(without_progress_states(core::utf8_lossy(out.err)));
}

}  // namespace orvo::os
