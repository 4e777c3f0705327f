#include "library/library/ai_metadata_push.hpp"

#include <string>
#include <vector>

#include "core/process/run.hpp"
#include "core/text/utf8.hpp"
#include "library/doctree/text.hpp"
#include "library/library/library_files.hpp"
#include "os/git/git_command.hpp"
#include "os/git/git_url.hpp"

namespace orvo::library {
namespace {

constexpr auto git = os::run_git_in;

std::string trimmed(const std::string& bytes) {
  const std::string text = core::utf8_lossy(bytes);
  return std::string(trim_unicode(text));
}

bool mentions_ai_dir(const std::string& porcelain) {
  bool found = false;
  for_each_line(core::utf8_lossy(porcelain), [&](std::string_view line) {
    found = line.find(".ai") != std::string_view::npos;
    return !found;
  });
  return found;
}

bool is_ai_path(std::string_view path) {
  for (const auto& part : std::filesystem::path(std::string(path))) {
    if (part == ".ai") return true;
  }
  return false;
}

// The paths outside .ai/ that the commits not yet on the remote change; an
// error text when they cannot be listed.
core::Result<std::vector<std::string>, std::string> foreign_paths_to_push(const std::filesystem::path& checkout) {
  auto log = git(checkout, {"log", "--no-merges", "--format=", "--name-only", "HEAD", "--not", "--remotes=origin"});
  if (!log.ok()) return core::Err{log.error().to_string()};
  if (!log->success()) return core::Err{trimmed(log->err)};
  std::vector<std::string> foreign;
  for_each_line(core::utf8_lossy(log->out), [&](std::string_view line) {
    if (!line.empty() && !is_ai_path(line)) foreign.emplace_back(line);
    return true;
  });
  return foreign;
}

std::string push_steps(const std::filesystem::path& checkout, const std::optional<os::GitCredentials>& credentials) {
  auto status = git(checkout, {"status", "--porcelain"});
  if (!status.ok()) return "Push failed: git status error: " + status.error().to_string();
  if (!mentions_ai_dir(status->out)) return "Push: no .ai/ changes to push";

  (void)git(checkout, {"add", "-A", ":(glob)**/.ai/**"});

  // Only the .ai paths: other work the user has staged stays out of it.
  auto commit = git(checkout, {"commit", "-m", kAiPushCommitMessage, "--", ":(glob)**/.ai/**"});
  if (!commit.ok()) return "Push: commit error: " + commit.error().to_string();
  if (!commit->success()) {
    if (commit->out.find("nothing to commit") != std::string::npos ||
        commit->err.find("nothing to commit") != std::string::npos) {
      return "Push: nothing to commit";
    }
    return "Push: commit failed: " + trimmed(commit->err);
  }

  // Only metadata leaves this way: a commit of the user's own work (made
  // here or by hand) is theirs to push.
  auto foreign = foreign_paths_to_push(checkout);
  if (!foreign.ok()) return "Push refused: could not list the commits to push: " + foreign.error();
  if (!foreign->empty()) {
    std::string listed;
    for (std::size_t i = 0; i < foreign->size() && i < 5; ++i) listed += (i > 0 ? ", " : "") + (*foreign)[i];
    if (foreign->size() > 5) listed += ", ...";
    return "Push refused: commits not on the remote change paths outside .ai/: " + listed;
  }

  auto origin = git(checkout, {"config", "--get", "remote.origin.url"});
  os::GitRemote remote;
  remote.host = origin.ok() ? os::git_url_host(trimmed(origin->out)) : std::string();
  remote.credentials = credentials;
  auto push = os::run_git_remote(checkout, {"push"}, remote);
  if (!push.ok()) return "Push: error: " + push.error().to_string();
  if (push->success()) return "Push: .ai/ metadata pushed to remote successfully";
  return "Push: git push failed: " + trimmed(os::git_failure_text(*push, remote)) + ". Check credentials/permissions.";
}

}  // namespace

std::optional<std::filesystem::path> git_checkout_path(std::string_view url, std::string_view base) {
  const auto [host, owner, repo] = os::git_url_host_owner_repo(url);
  if (host.empty() || owner.empty() || repo.empty()) return std::nullopt;
  // The repository name becomes a directory: it must stay one component.
  if (!is_single_path_component(repo)) return std::nullopt;
  return std::filesystem::path(std::string(base)) / repo;
}

std::string push_ai_metadata(const std::filesystem::path& checkout, const std::optional<os::GitCredentials>& credentials) {
  return os::redact_url_credentials(push_steps(checkout, credentials));
}

}  // namespace orvo::library
