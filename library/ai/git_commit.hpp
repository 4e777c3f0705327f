// The auto-commit of a collection's `.ai/` metadata directory.
//
// Runs the git program one step after another on the caller's thread. Two
// calls against one repository at once are not coordinated (git's index lock
// makes one of them fail with git's own message).
#pragma once

#include <filesystem>

#include "core/base/result.hpp"
#include "library/ai/processor_error.hpp"

namespace orvo::library {

inline constexpr const char* kAiCommitMessage = "Update Q&A metadata (.ai/)";

// True when a commit was made; false when `.ai/` had no staged change or the
// directory is not inside a git work tree (or git is missing). The commit is
// limited to `.ai/`: other work the user has staged stays staged and out of
// it. Failures are AiClient errors naming the git step.
core::Result<bool, ProcessorError> git_auto_commit_ai(const std::filesystem::path& dir);

}  // namespace orvo::library
