#include "os/git/git_repo.hpp"

#include <sys/stat.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/process/run.hpp"
#include "os/git/git_command.hpp"
#include "core/text/fix.hpp"
#include "core/text/utf8.hpp"
#include "os/git/git_url.hpp"

namespace orvo::os {
namespace fs = std::filesystem;
using core::Err;
using core::Result;

namespace {

GitError make(GitError::Kind kind, std::string text) { return GitError{kind, std::move(text)}; }

std::string system_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

Result<core::ProcessOutput, GitError> run_git(std::vector<std::string> args) {
  // The working directory is given with -C where it matters.
  auto r = run_git_in(std::nullopt, std::move(args));
  if (!r.ok()) return Err{make(GitError::Kind::Command, r.error().to_string())};
  return std::move(r).value();
}

// "Git clone error: <stderr>", with any credential git echoed removed.
GitError git_failure(std::string_view what, const core::ProcessOutput& out) {
  return make(GitError::Kind::Git,
              fmt::format("Git {} error: {}", what, redact_url_credentials(core::utf8_lossy(out.err))));
}

Result<void, GitError> run_step(std::string_view what, std::vector<std::string> args) {
  ORVO_ASSIGN_OR_RETURN(auto out, run_git(std::move(args)));
  if (!out.success()) return Err{git_failure(what, out)};
  return {};
}

Result<core::ProcessOutput, GitError> run_remote(std::vector<std::string> args, const GitRemote& remote) {
  auto r = run_git_remote(std::nullopt, std::move(args), remote);
  if (!r.ok()) return Err{make(GitError::Kind::Command, r.error().to_string())};
  return std::move(r).value();
}

// A step that reaches the remote: bounded, and a time-out names the host.
Result<void, GitError> remote_step(std::string_view what, std::vector<std::string> args, const GitRemote& remote) {
  ORVO_ASSIGN_OR_RETURN(auto out, run_remote(std::move(args), remote));
  if (!out.success()) return Err{make(GitError::Kind::Git, fmt::format("Git {} error: {}", what, git_failure_text(out, remote)))};
  return {};
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void, GitError> create_base(const std::string& base) {
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return Err{make(GitError::Kind::CreateDir, system_error_text(ec))};
  return {};
}

// A folder inside the repository: relative, and no component climbs out.
bool is_contained_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (const auto& part : fs::path(std::string(path))) {
    if (part == "..") return false;
  }
  return true;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string host_without_user(std::string_view host) {
  const auto at = host.rfind('@');
  return lower(std::string(at == std::string_view::npos ? host : host.substr(at + 1)));
}

// Whether an existing clone's origin names the repository asked for. The
// same repository may be written with or without ".git", with or without
// user info, and in upper or lower case in the host.
bool same_repository(std::string_view origin, std::string_view wanted) {
  if (origin == wanted) return true;
  const auto a = parse_git_url(origin);
  const auto b = parse_git_url(wanted);
  if (a.host.empty() || a.owner.empty() || a.repo.empty()) return false;
  return host_without_user(a.host) == host_without_user(b.host) && a.owner == b.owner &&
         a.repo == b.repo;
}

}  // namespace

namespace {

// The origin address of the clone in `dir`; empty when it has none.
Result<std::string, GitError> origin_url(const std::string& dir) {
  ORVO_ASSIGN_OR_RETURN(auto out, run_git({"-C", dir, "config", "--get", "remote.origin.url"}));
  if (!out.success()) return std::string();
  std::string origin = core::utf8_lossy(out.out);
  while (!origin.empty() && (origin.back() == '\n' || origin.back() == '\r')) origin.pop_back();
  return origin;
}

}  // namespace

Result<void, GitError> git_check_origin(const std::string& dir, const std::string& wanted) {
  ORVO_ASSIGN_OR_RETURN(const std::string origin, origin_url(dir));
  if (!origin.empty() && same_repository(origin, wanted)) return {};
  return Err{make(GitError::Kind::ForeignRepository,
                  fmt::format("{} (origin {}, wanted {})", dir,
                              origin.empty() ? std::string("none") : redact_url_credentials(origin),
                              redact_url_credentials(wanted)))};
}

namespace {

Result<std::string, GitError> result_directory(const std::string& clone_dir,
                                               const std::optional<std::string>& path) {
  if (!path) return clone_dir;
  const fs::path joined = fs::path(clone_dir) / *path;
  // A folder that is a symbolic link out of the clone must not pass either.
  std::error_code ec;
  const auto real = fs::canonical(joined, ec);
  if (!ec) {
    const auto root = fs::canonical(clone_dir, ec);
    if (!ec) {
      const auto rel = real.lexically_relative(root);
      if (rel.empty() || *rel.begin() == "..") {
        return Err{make(GitError::Kind::UnsafePath, core::utf8_lossy(joined.string()))};
      }
    }
  }
  return core::utf8_lossy(joined.string());
}

}  // namespace

namespace {

// A clone an earlier version wrote with the credentials in its origin: the
// address is stored again without them.
Result<void, GitError> scrub_origin(const std::string& dir) {
  ORVO_ASSIGN_OR_RETURN(const std::string origin, origin_url(dir));
  auto split = split_url_credentials(origin);
  if (!split.credentials) return {};
  return run_step("remote", {"-C", dir, "remote", "set-url", "origin", split.url});
}

bool has_commit_checked_out(const std::string& dir) {
  auto out = run_git({"-C", dir, "rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
  return out.ok() && out->success();
}

constexpr std::string_view kPartialMarker = ".partial-";

// "." + repo + ".partial-<pid>-<n>": hidden, and telling which process
// made it, so a start-up clean-up leaves the clones of live processes alone.
std::string partial_clone_dir(const std::string& base, const std::string& repo) {
  static std::atomic<unsigned> counter{0};
  while (true) {
    std::string dir = fmt::format("{}/.{}{}{}-{}", base, repo, kPartialMarker, ::getpid(), counter++);
    if (!exists(dir)) return dir;
  }
}

// Clones into a sibling folder and renames it into place once complete.
Result<void, GitError> clone_into_place(const GitRepoSpec& spec, const std::string& clone_url, const std::string& repo,
                                        const std::string& clone_dir, const GitRemote& remote) {
  ORVO_TRY(create_base(spec.tree->base));
  const std::string partial = partial_clone_dir(spec.tree->base, repo);
  std::vector<std::string> args{"clone", "--depth", "1"};
  if (spec.branch) {
    args.push_back("-b");
    args.push_back(*spec.branch);
  }
  args.push_back("--");
  args.push_back(clone_url);
  args.push_back(partial);
  auto cloned = remote_step("clone", std::move(args), remote);
  std::error_code ec;
  if (cloned.ok() && ::rename(partial.c_str(), clone_dir.c_str()) != 0) {
    const int code = errno;
    cloned = Err{make(GitError::Kind::CreateDir, system_error_text(std::error_code(code, std::generic_category())))};
  }
  if (!cloned.ok()) fs::remove_all(partial, ec);
  return cloned;
}

}  // namespace

std::size_t git_remove_partial_clones(const std::string& base) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto marker = name.rfind(kPartialMarker);
    if (name.empty() || name.front() != '.' || marker == std::string::npos) continue;
    const std::string rest = name.substr(marker + kPartialMarker.size());
    const auto dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos) continue;
    const std::string pid_text = rest.substr(0, dash);
    if (!std::all_of(pid_text.begin(), pid_text.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
    const long pid = std::strtol(pid_text.c_str(), nullptr, 10);
    // A live process may still be cloning there (ours included).
    if (pid == ::getpid() || (pid > 0 && pid <= INT32_MAX && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))) {
      continue;
    }
    std::error_code rec;
    if (it->is_directory(rec) && !it->is_symlink(rec) && fs::remove_all(it->path(), rec) > 0 && !rec) ++removed;
  }
  return removed;
}

std::string GitError::to_string() const {
  switch (kind) {
    case Kind::GitNotInstalled: return "Git is not installed: " + text;
    case Kind::UrlParse: return "Could not parse git URL: " + text;
    case Kind::InvalidBasePath: return "Invalid base path: " + text;
    case Kind::CreateDir: return "Error creating directory structure: " + text;
    case Kind::Git: return text;
    case Kind::Command: return "Error executing command: " + text;
    case Kind::NotARepo: return "Not a git repository at " + text;
    case Kind::LocalChanges: return "Repository at " + text + " has local changes";
    case Kind::UnsafeBranch: return "Refusing unsafe branch name: " + text;
    case Kind::UnsafePath: return "Refusing path outside the repository: " + text;
    case Kind::ForeignRepository: return "Directory holds a different repository: " + text;
    case Kind::UnsupportedUrl: return "Unsupported git URL: " + text;
  }
  return text;
}

bool is_safe_git_branch(std::string_view branch) {
  if (branch.empty() || branch.front() == '-') return false;
  if (branch.find("..") != std::string_view::npos) return false;
  return std::none_of(branch.begin(), branch.end(), [](unsigned char c) {
    return c <= 0x20 || c == 0x7f;
  });
}

Result<GitTree, GitError> git_tree_new(std::string_view base) {
  auto version = run_git_in(std::nullopt, {"--version"});
  if (!version.ok()) return Err{make(GitError::Kind::GitNotInstalled, version.error().to_string())};
  GitTree tree{core::expand_home(base)};
  struct stat st;
  if (::stat(tree.base.c_str(), &st) != 0) {
    ORVO_TRY(create_base(tree.base));
  } else if (!S_ISDIR(st.st_mode)) {
    return Err{make(GitError::Kind::InvalidBasePath, tree.base)};
  }
  return tree;
}

GitRepoSpec git_repo_spec_from_url(const GitTree& tree, std::string_view url) {
  auto parts = parse_git_url(url);
  GitRepoSpec spec;
  // One with a query keeps it, so that git_ensure_repo refuses it rather
  // than cloning without what the user meant to send.
  if (!parts.host.empty() && !parts.owner.empty() && !parts.repo.empty() && !git_url_has_query(url)) {
    spec.url = fmt::format("https://{}/{}/{}.git", parts.host, parts.owner, parts.repo);
  } else {
    spec.url = std::string(url);
  }
  spec.branch = std::move(parts.branch);
  spec.path = std::move(parts.path);
  spec.tree = &tree;
  return spec;
}

Result<std::string, GitError> git_ensure_repo(const GitRepoSpec& spec) {
  const auto parts = parse_git_url(spec.url);
  if (parts.host.empty() || parts.owner.empty() || parts.repo.empty() || spec.tree == nullptr) {
    return Err{make(GitError::Kind::UrlParse, redact_url_credentials(spec.url))};
  }
  if (git_url_has_query(spec.url)) {
    return Err{make(GitError::Kind::UnsupportedUrl,
                    fmt::format("{}: {}", redact_url_credentials(spec.url), git_url_query_refusal()))};
  }
  // The repository name becomes a directory below the base: it must be one
  // plain component, and not a hidden one. A clone named ".git" (in any
  // case) would be taken by git as the repository of the whole base, and its
  // planted config would run in every directory below it.
  if (parts.repo.front() == '.' || parts.repo.find('\0') != std::string::npos) {
    return Err{make(GitError::Kind::UnsafePath, spec.tree->base + "/" + parts.repo)};
  }
  if (spec.branch && !is_safe_git_branch(*spec.branch)) {
    return Err{make(GitError::Kind::UnsafeBranch, *spec.branch)};
  }
  if (spec.path && !is_contained_relative(*spec.path)) {
    return Err{make(GitError::Kind::UnsafePath, *spec.path)};
  }

  const std::string clone_dir = spec.tree->base + "/" + parts.repo;
  const auto split = split_url_credentials(spec.url);
  // One time-out for all the network commands of this call: a caller that
  // holds a lock meanwhile holds it no longer than that.
  const GitRemote remote{git_url_host(spec.url), split.credentials, spec.network_timeout,
                         std::chrono::steady_clock::now() + spec.network_timeout, spec.network_idle_timeout};
  if (is_directory(clone_dir + "/.git") && !has_commit_checked_out(clone_dir) &&
      git_check_origin(clone_dir, spec.url).ok()) {
    // What an interrupted clone leaves: every later step would fail on it.
    if (spec.on_line) {
      spec.on_line(fmt::format("{} holds an unfinished clone (no commit checked out): removing it and cloning again",
                               clone_dir));
    }
    std::error_code ec;
    fs::remove_all(clone_dir, ec);
    if (ec) return Err{make(GitError::Kind::CreateDir, system_error_text(ec))};
  }
  if (!exists(clone_dir)) {
    ORVO_TRY(clone_into_place(spec, split.url, parts.repo, clone_dir, remote));
    return result_directory(clone_dir, spec.path);
  }

  if (spec.reset || spec.branch || spec.pull) {
    // Without its own .git, git would climb to an enclosing repository and
    // reset that one instead.
    if (!is_directory(clone_dir + "/.git")) return Err{make(GitError::Kind::NotARepo, clone_dir)};
    ORVO_TRY(git_check_origin(clone_dir, spec.url));
    ORVO_TRY(scrub_origin(clone_dir));
  }
  if (spec.reset) {
    ORVO_TRY(run_step("reset", {"-C", clone_dir, "reset", "--hard", "HEAD"}));
    ORVO_TRY(run_step("clean", {"-C", clone_dir, "clean", "-fd"}));
  }
  if (spec.branch) {
    const std::string& b = *spec.branch;
    (void)run_remote({"-C", clone_dir, "fetch", "origin", b + ":refs/remotes/origin/" + b}, remote);
    ORVO_ASSIGN_OR_RETURN(auto checkout, run_git({"-C", clone_dir, "checkout", b, "--"}));
    if (!checkout.success()) {
      ORVO_TRY(run_step("checkout", {"-C", clone_dir, "checkout", "-b", b, "origin/" + b}));
    }
  }
  if (spec.pull) {
    if (!spec.reset) {
      ORVO_ASSIGN_OR_RETURN(const bool changed, git_has_local_changes(clone_dir));
      if (changed) return Err{make(GitError::Kind::LocalChanges, clone_dir)};
    }
    ORVO_TRY(remote_step("pull", {"-C", clone_dir, "pull"}, remote));
  }
  return result_directory(clone_dir, spec.path);
}

Result<bool, GitError> git_has_local_changes(std::string_view dir) {
  ORVO_ASSIGN_OR_RETURN(auto out, run_git({"-C", std::string(dir), "status", "--porcelain"}));
  return !out.out.empty();
}

}  // namespace orvo::os
