// Commit and push of the `.ai/` page metadata of a git checkout, so the
// models' results travel with the sources.
//
// push_ai_metadata runs git step by step on the caller's thread (argument
// vectors, no shell, no terminal prompt; the push itself bounded in time
// like every git network command) and returns one line
// saying what happened; callers show it unchanged. Credentials in any
// repository URL git prints are replaced by "***". No state; two pushes of
// one checkout at once are not coordinated.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/git/git_url.hpp"

namespace orvo::library {

inline constexpr const char* kAiPushCommitMessage = "Update AI metadata (.ai/)";

// The checkout of `url` below `base`: base joined with the repository name,
// where the clone layer (os::git_ensure_repo) puts it. Nothing when the URL
// does not yield a host, an owner and a repository. `base` is used as given.
std::optional<std::filesystem::path> git_checkout_path(std::string_view url, std::string_view base);

// "Push: no .ai/ changes to push", "Push: nothing to commit",
// "Push: .ai/ metadata pushed to remote successfully", or a failure text.
// The push is refused ("Push refused: ...") when a commit not yet on the
// remote changes anything outside .ai/. `credentials` reach git through its
// environment only.
std::string push_ai_metadata(const std::filesystem::path& checkout,
                             const std::optional<os::GitCredentials>& credentials = std::nullopt);

}  // namespace orvo::library
