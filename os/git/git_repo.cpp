#include "os/git/git_repo.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/process/run.hpp"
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

// Every git child: no prompt for credentials (a server has no terminal to
// answer it), no pager.
core::ProcessOptions git_options() {
  core::ProcessOptions o;
  o.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_PAGER", "cat"}};
  return o;
}

Result<core::ProcessOutput, GitError> run_git(std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  auto r = core::run_process(args, git_options());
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

Result<void, GitError> git_check_origin(const std::string& dir, const std::string& wanted) {
  ORVO_ASSIGN_OR_RETURN(auto out, run_git({"-C", dir, "config", "--get", "remote.origin.url"}));
  std::string origin = core::utf8_lossy(out.out);
  while (!origin.empty() && (origin.back() == '\n' || origin.back() == '\r')) origin.pop_back();
  if (out.success() && same_repository(origin, wanted)) return {};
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
  auto version = core::run_process({"git", "--version"}, git_options());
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
  if (!parts.host.empty() && !parts.owner.empty() && !parts.repo.empty()) {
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
  if (!exists(clone_dir)) {
    ORVO_TRY(create_base(spec.tree->base));
    std::vector<std::string> args{"clone", "--depth", "1"};
    if (spec.branch) {
      args.push_back("-b");
      args.push_back(*spec.branch);
    }
    args.push_back("--");
    args.push_back(spec.url);
    args.push_back(clone_dir);
    ORVO_TRY(run_step("clone", std::move(args)));
    return result_directory(clone_dir, spec.path);
  }

  if (spec.reset || spec.branch || spec.pull) {
    // Without its own .git, git would climb to an enclosing repository and
    // reset that one instead.
    if (!is_directory(clone_dir + "/.git")) return Err{make(GitError::Kind::NotARepo, clone_dir)};
    ORVO_TRY(git_check_origin(clone_dir, spec.url));
  }
  if (spec.reset) {
    ORVO_TRY(run_step("reset", {"-C", clone_dir, "reset", "--hard", "HEAD"}));
    ORVO_TRY(run_step("clean", {"-C", clone_dir, "clean", "-fd"}));
  }
  if (spec.branch) {
    const std::string& b = *spec.branch;
    (void)run_git({"-C", clone_dir, "fetch", "origin", b + ":refs/remotes/origin/" + b});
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
    ORVO_TRY(run_step("pull", {"-C", clone_dir, "pull"}));
  }
  return result_directory(clone_dir, spec.path);
}

Result<bool, GitError> git_has_local_changes(std::string_view dir) {
  ORVO_ASSIGN_OR_RETURN(auto out, run_git({"-C", std::string(dir), "status", "--porcelain"}));
  return !out.out.empty();
}

}  // namespace orvo::os
