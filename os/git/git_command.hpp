// One git command run in a given directory, the way every git step outside
// the clone layer runs it: argument vector, standard input closed, no
// terminal prompt (a missing credential fails instead of waiting), no pager.
// Blocks the calling thread until git ends; any thread may call it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/process/run.hpp"

namespace orvo::os {

// Runs `git <args...>` with `dir` as its working directory.
core::Result<core::ProcessOutput, core::ProcessError> run_git_in(const std::filesystem::path& dir,
                                                                 std::vector<std::string> args);

}  // namespace orvo::os
