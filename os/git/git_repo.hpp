// Local clones of git repositories below one base directory (the code root),
// made and updated through the `git` program.
//
// GitTree names the base directory; git_repo_spec_from_url turns an address
// into what to clone; git_ensure_repo makes sure the clone exists and, on
// request, resets it, switches it to a branch and pulls it. Every step runs
// `git` as a child process (argument vector, closed standard input,
// GIT_TERMINAL_PROMPT=0 so a missing credential fails instead of waiting).
//
// Safety: a branch or folder taken from an address is outside input. Branch
// names that could read as options or ranges are refused, so are repository
// names beginning with "." (".git" among them), folders must stay
// inside the clone, and an existing directory is only reset, cleaned, checked
// out or pulled when its origin is the requested repository. Credentials in
// an address never appear in an error text.
//
// Thread safety: the functions keep no state and take no lock; two calls for
// one clone directory run their git commands side by side and git's own
// locking decides. They block the calling thread while git runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "os/git/git_command.hpp"

namespace orvo::os {

struct GitError {
  enum class Kind {
    GitNotInstalled,  // system error
    UrlParse,         // the URL (credentials removed)
    InvalidBasePath,  // the base directory
    CreateDir,        // system error
    Git,              // the whole message
    Command,          // system error
    NotARepo,         // the directory
    LocalChanges,     // the directory
    UnsafeBranch,     // the branch name as given
    UnsafePath,       // the folder or clone directory that would leave the base
    ForeignRepository,  // the directory and both addresses (credentials removed)
    UnsupportedUrl,     // the URL (credentials removed) and git_url_query_refusal()
  };
  Kind kind = Kind::Git;
  std::string text;

  std::string to_string() const;
};

struct GitTree {
  std::string base;  // with a leading "~" expanded
};

struct GitRepoSpec {
  // The repository's address; user info in it is handed to git apart from
  // the address and never stored in the clone.
  std::string url;
  std::optional<std::string> branch;  // to clone or switch to
  std::optional<std::string> path;    // folder inside the repository
  const GitTree* tree = nullptr;      // where the clone lives; must outlive this GitRepoSpec
  bool reset = false;                 // existing clone: discard local changes first
  bool pull = false;                  // existing clone: pull from its remote
  // The commands that reach the remote end within this long, all together.
  std::chrono::milliseconds network_timeout = kGitNetworkTimeout;
  // Each of them ends once git has given nothing for this long.
  std::chrono::milliseconds network_idle_timeout = kGitIdleTimeout;
  // Told what was done beyond the plain steps (a broken clone replaced).
  std::function<void(const std::string&)> on_line;
};

// Checks that `git` can be started, then makes sure the base exists.
core::Result<GitTree, GitError> git_tree_new(std::string_view base);

// Browser, SSH and short forms become "https://<host>/<owner>/<repo>.git";
// an address no form recognises, or one with a query string (which
// git_ensure_repo refuses), passes through unchanged.
GitRepoSpec git_repo_spec_from_url(const GitTree& tree, std::string_view url);

// The directory to read from: the clone, or the clone joined with spec.path.
// A new clone is made in a hidden sibling folder and renamed into place only
// when complete, so an interrupted one never looks like a clone; an existing
// clone with no commit checked out and the requested origin (what an
// interrupted clone of an earlier version left) is removed and cloned again.
core::Result<std::string, GitError> git_ensure_repo(const GitRepoSpec& spec);

// Removes the sibling folders of clones below `base` that a process which
// has since ended left unfinished; the number removed.
std::size_t git_remove_partial_clones(const std::string& base);

// Succeeds when the origin of the clone in `dir` names the repository of
// `wanted` (an address as git_repo_spec_from_url gives it); otherwise
// ForeignRepository. Callers run it before any command that discards work.
core::Result<void, GitError> git_check_origin(const std::string& dir, const std::string& wanted);

// True when `git status --porcelain` prints anything in `dir`.
core::Result<bool, GitError> git_has_local_changes(std::string_view dir);

// A branch name that git would not read as an option or a range: not empty,
// not beginning with "-", without "..", blanks or control characters.
bool is_safe_git_branch(std::string_view branch);

}  // namespace orvo::os
