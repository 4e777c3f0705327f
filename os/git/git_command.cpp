#include "os/git/git_command.hpp"

namespace orvo::os {

core::Result<core::ProcessOutput, core::ProcessError> run_git_in(const std::filesystem::path& dir,
                                                                 std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  core::ProcessOptions options;
  options.working_dir = dir;
  options.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_PAGER", "cat"}};
  return core::run_process(args, options);
}

}  // namespace orvo::os
