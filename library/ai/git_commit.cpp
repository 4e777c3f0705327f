#include "library/ai/git_commit.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "core/fs/atomic_write.hpp"
#include "core/process/run.hpp"
#include "os/git/git_command.hpp"
#include "core/text/utf8.hpp"

namespace orvo::library {
namespace {

constexpr auto git = os::run_git_in;

// Temporary files of atomic writes that a crash left in .ai/ were staged by
// the add above; they are taken out of the index again (not deleted: a
// writer of another process may still be about to rename one).
core::Result<void, ProcessorError> unstage_atomic_write_temps(const std::filesystem::path& dir) {
  auto added = git(dir, {"diff", "--cached", "--name-only", "--relative", "-z", "--diff-filter=A", "--", ".ai/"});
  if (!added.ok()) {
    return core::Err{ProcessorError::ai_client("git diff failed: " + added.error().to_string())};
  }
  if (!added->success()) {
    return core::Err{ProcessorError::ai_client("git diff failed: " + core::utf8_lossy(added->err))};
  }
  std::vector<std::string> rm = {"rm", "--cached", "--quiet", "--"};
  const std::string_view names = added->out;
  for (std::size_t start = 0; start < names.size();) {
    std::size_t end = names.find('\0', start);
    if (end == std::string_view::npos) end = names.size();
    const std::string_view path = names.substr(start, end - start);
    const std::size_t slash = path.rfind('/');
    if (core::is_atomic_write_temp_name(slash == std::string_view::npos ? path : path.substr(slash + 1)))
      rm.emplace_back(path);
    start = end + 1;
  }
  if (rm.size() == 4) return {};
  auto removed = git(dir, std::move(rm));
  if (!removed.ok()) {
    return core::Err{ProcessorError::ai_client("git rm failed: " + removed.error().to_string())};
  }
  if (!removed->success()) {
    return core::Err{ProcessorError::ai_client("git rm failed: " + core::utf8_lossy(removed->err))};
  }
  return {};
}

}  // namespace

core::Result<bool, ProcessorError> git_auto_commit_ai(const std::filesystem::path& dir) {
  auto inside = git(dir, {"rev-parse", "--is-inside-work-tree"});
  if (!inside.ok() || !inside->success()) return false;

  auto add = git(dir, {"add", ".ai/"});
  if (!add.ok()) return core::Err{ProcessorError::ai_client("git add failed: " + add.error().to_string())};
  if (!add->success()) {
    return core::Err{ProcessorError::ai_client("git add .ai/ failed: " + core::utf8_lossy(add->err))};
  }

  ORVO_TRY(unstage_atomic_write_temps(dir));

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
