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

std::string push_steps(const std::filesystem::path& checkout) {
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

  auto push = git(checkout, {"push"});
  if (!push.ok()) return "Push: error: " + push.error().to_string();
  if (push->success()) return "Push: .ai/ metadata pushed to remote successfully";
  return "Push: git push failed: " + trimmed(push->err) + ". Check credentials/permissions.";
}

}  // namespace

std::optional<std::filesystem::path> git_checkout_path(std::string_view url, std::string_view base) {
  const auto [host, owner, repo] = os::git_url_host_owner_repo(url);
  if (host.empty() || owner.empty() || repo.empty()) return std::nullopt;
  // The repository name becomes a directory: it must stay one component.
  if (!is_single_path_component(repo)) return std::nullopt;
  return std::filesystem::path(std::string(base)) / repo;
}

std::string push_ai_metadata(const std::filesystem::path& checkout) {
  return os::redact_url_credentials(push_steps(checkout));
}

}  // namespace orvo::library
