#include "library/ai/git_commit.hpp"

#include <string>
#include <vector>

#include "core/process/run.hpp"
#include "os/git/git_command.hpp"
#include "core/text/utf8.hpp"

namespace orvo::library {
namespace {

constexpr auto git = os::run_git_in;

}  // namespace

core::Result<bool, ProcessorError> git_auto_commit_ai(const std::filesystem::path& dir) {
  auto inside = git(dir, {"rev-parse", "--is-inside-work-tree"});
  if (!inside.ok() || !inside->success()) return false;

  auto add = git(dir, {"add", ".ai/"});
  if (!add.ok()) return core::Err{ProcessorError::ai_client("git add failed: " + add.error().to_string())};
  if (!add->success()) {
    return core::Err{ProcessorError::ai_client("git add .ai/ failed: " + core::utf8_lossy(add->err))};
  }

  auto diff = git(dir, {"diff", "--cached", "--quiet", ".ai/"});
  if (!diff.ok()) {
    return core::Err{ProcessorError::ai_client("git diff failed: " + diff.error().to_string())};
  }
  if (diff->success()) return false;

  // The pathspec limits the commit to .ai/, so changes the user staged
  // elsewhere are neither committed nor unstaged.
  auto commit = git(dir, {"commit", "-m", kAiCommitMessage, "--", ".ai/"});
  if (!commit.ok()) {
    return core::Err{ProcessorError::ai_client("git commit failed: " + commit.error().to_string())};
  }
  if (!commit->success()) {
    return core::Err{ProcessorError::ai_client("git commit failed: " + core::utf8_lossy(commit->err))};
  }
  return true;
}

}  // namespace orvo::library
