// Runs the real `git` against local bare repositories. The https addresses
// the git layer builds are pointed at them through a test-only global git
// configuration (url.<base>.insteadOf), with a test HOME and no system
// configuration, so clone, branch switch, reset and pull run for real.
#include "os/git/git_repo.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/process/run.hpp"

namespace orvo::os {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class GitRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvo_git_XXXXXX").string();
    root_ = fs::canonical(::mkdtemp(tmpl.data()));
    for (const char* name : {"HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM", "PATH"}) {
      const char* v = ::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    write_file(root_ / "gitconfig",
               "[user]\n\tname = Test\n\temail = test@example.com\n"
               "[init]\n\tdefaultBranch = main\n"
               "[protocol \"file\"]\n\tallow = always\n"
               "[advice]\n\tdetachedHead = false\n"
               "[url \"file://" + (root_ / "remotes").string() + "/\"]\n"
               "\tinsteadOf = https://host.test/\n");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    fs::create_directories(root_ / "home");
    ::setenv("GIT_CONFIG_GLOBAL", (root_ / "gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);

    make_remote("owner/repo.git", {{"README.md", "main readme\n"}}, {{"docs/guide.md", "# Guide\n"}});
    make_remote("owner/other.git", {{"other.md", "other\n"}}, {});
    auto tree = git_tree_new((root_ / "code").string());
    ASSERT_TRUE(tree.ok()) << tree.error().to_string();
    tree_ = *tree;
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static void git(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir.string()});
    auto r = core::run_process(args);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->exit_code, 0) << r->err;
  }

  // A bare repository with `main` holding `main_files` and, when given, a
  // branch `dev` that adds `dev_files`.
  void make_remote(const std::string& name, std::map<std::string, std::string> main_files,
                   std::map<std::string, std::string> dev_files) {
    const auto bare = root_ / "remotes" / name;
    fs::create_directories(bare);
    git(bare, {"init", "--bare", "-q"});
    const auto work = root_ / "work" / name;
    fs::create_directories(work);
    git(work, {"init", "-q"});
    for (const auto& [p, d] : main_files) write_file(work / p, d);
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "main"});
    git(work, {"remote", "add", "origin", bare.string()});
    git(work, {"push", "-q", "origin", "main"});
    if (!dev_files.empty()) {
      git(work, {"checkout", "-q", "-b", "dev"});
      for (const auto& [p, d] : dev_files) write_file(work / p, d);
      git(work, {"add", "-A"});
      git(work, {"commit", "-q", "-m", "dev"});
      git(work, {"push", "-q", "origin", "dev"});
      git(work, {"checkout", "-q", "main"});
    }
  }

  // A new commit on the remote's main, made from its work copy.
  void push_to_main(const std::string& name, const std::string& file, const std::string& data) {
    const auto work = root_ / "work" / name;
    write_file(work / file, data);
    git(work, {"add", "-A"});
    git(work, {"commit", "-q", "-m", "more"});
    git(work, {"push", "-q", "origin", "main"});
  }

  std::string current_branch(const fs::path& dir) {
    auto r = core::run_process({"git", "-C", dir.string(), "rev-parse", "--abbrev-ref", "HEAD"});
    return r.ok() ? r->out : "";
  }

  fs::path root_;
  GitTree tree_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(GitRepoTest, SpecFromUrlForms) {
  struct Case {
    const char* in;
    const char* url;
    std::optional<std::string> branch;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"https://host.test/owner/repo/tree/dev/docs", "https://host.test/owner/repo.git", "dev", "docs"},
      {"git@host.test:owner/repo.git", "https://host.test/owner/repo.git", std::nullopt, std::nullopt},
      {"https://host.test/owner/repo", "https://host.test/owner/repo.git", std::nullopt, std::nullopt},
      {"/srv/local/x", "/srv/local/x", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto spec = git_repo_spec_from_url(tree_, c.in);
    EXPECT_EQ(spec.url, c.url) << c.in;
    EXPECT_EQ(spec.branch, c.branch) << c.in;
    EXPECT_EQ(spec.path, c.path) << c.in;
    EXPECT_EQ(spec.tree, &tree_);
    EXPECT_FALSE(spec.reset || spec.pull);
  }
}

TEST_F(GitRepoTest, ClonesBranchAndFolderFromBrowserAddress) {
  auto spec = git_repo_spec_from_url(tree_, "https://host.test/owner/repo/tree/dev/docs");
  auto dir = git_ensure_repo(spec);
  ASSERT_TRUE(dir.ok()) << dir.error().to_string();
  EXPECT_EQ(*dir, (root_ / "code/repo/docs").string());
  EXPECT_EQ(read_file(root_ / "code/repo/docs/guide.md"), "# Guide\n");
  EXPECT_EQ(current_branch(root_ / "code/repo"), "dev\n");
}

TEST_F(GitRepoTest, SshAddressIsClonedOverHttps) {
  auto dir = git_ensure_repo(git_repo_spec_from_url(tree_, "git@host.test:owner/repo.git"));
  ASSERT_TRUE(dir.ok()) << dir.error().to_string();
  EXPECT_EQ(*dir, (root_ / "code/repo").string());
  auto url = core::run_process({"git", "-C", *dir, "config", "--get", "remote.origin.url"});
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->out, "https://host.test/owner/repo.git\n");
}

TEST_F(GitRepoTest, SwitchesAnExistingCloneToABranch) {
  ASSERT_TRUE(git_ensure_repo(git_repo_spec_from_url(tree_, "https://host.test/owner/repo")).ok());
  EXPECT_EQ(current_branch(root_ / "code/repo"), "main\n");
  auto spec = git_repo_spec_from_url(tree_, "https://host.test/owner/repo/tree/dev");
  auto dir = git_ensure_repo(spec);
  ASSERT_TRUE(dir.ok()) << dir.error().to_string();
  EXPECT_EQ(current_branch(root_ / "code/repo"), "dev\n");
  EXPECT_TRUE(fs::exists(root_ / "code/repo/docs/guide.md"));

  auto missing = git_ensure_repo(git_repo_spec_from_url(tree_, "https://host.test/owner/repo/tree/nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, GitError::Kind::Git);
  EXPECT_EQ(missing.error().to_string().rfind("Git checkout error: ", 0), 0u);
}

TEST_F(GitRepoTest, PullRefusesLocalChangesUnlessReset) {
  ASSERT_TRUE(git_ensure_repo(git_repo_spec_from_url(tree_, "https://host.test/owner/repo")).ok());
  const auto clone = root_ / "code/repo";
  push_to_main("owner/repo.git", "new.md", "new\n");
  write_file(clone / "README.md", "local edit\n");
  write_file(clone / "untracked.md", "scratch\n");

  auto spec = git_repo_spec_from_url(tree_, "https://host.test/owner/repo");
  spec.pull = true;
  auto refused = git_ensure_repo(spec);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, GitError::Kind::LocalChanges);
  EXPECT_EQ(refused.error().to_string(), "Repository at " + clone.string() + " has local changes");
  EXPECT_FALSE(fs::exists(clone / "new.md"));  // no pull ran

  spec.reset = true;
  auto pulled = git_ensure_repo(spec);
  ASSERT_TRUE(pulled.ok()) << pulled.error().to_string();
  EXPECT_EQ(read_file(clone / "README.md"), "main readme\n");
  EXPECT_FALSE(fs::exists(clone / "untracked.md"));
  EXPECT_EQ(read_file(clone / "new.md"), "new\n");
  auto changes = git_has_local_changes(clone.string());
  ASSERT_TRUE(changes.ok());
  EXPECT_FALSE(*changes);
}

TEST_F(GitRepoTest, ExistingDirectoryWithoutWorkIsReturnedUntouched) {
  write_file(root_ / "code/repo/anything.txt", "x");
  auto dir = git_ensure_repo(git_repo_spec_from_url(tree_, "https://host.test/owner/repo"));
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, (root_ / "code/repo").string());

  auto spec = git_repo_spec_from_url(tree_, "https://host.test/owner/repo");
  spec.reset = true;
  auto not_repo = git_ensure_repo(spec);
  ASSERT_FALSE(not_repo.ok());
  EXPECT_EQ(not_repo.error().to_string(), "Not a git repository at " + (root_ / "code/repo").string());
  EXPECT_TRUE(fs::exists(root_ / "code/repo/anything.txt"));
}

TEST_F(GitRepoTest, ForeignRepositoryIsNeverTouched) {
  // The directory "repo" holds a clone of another repository with work in it.
  auto other = git_ensure_repo(git_repo_spec_from_url(tree_, "https://host.test/owner/other"));
  ASSERT_TRUE(other.ok());
  fs::rename(root_ / "code/other", root_ / "code/repo");
  write_file(root_ / "code/repo/other.md", "precious edit\n");
  write_file(root_ / "code/repo/untracked.md", "precious\n");

  for (int flags = 1; flags < 8; ++flags) {
    auto spec = git_repo_spec_from_url(tree_, "https://user:s3cret@host.test/owner/repo/tree/dev");
    spec.url = "https://user:s3cret@host.test/owner/repo.git";
    if (!(flags & 1)) spec.branch.reset();
    spec.reset = flags & 2;
    spec.pull = flags & 4;
    if (!spec.branch && !spec.reset && !spec.pull) continue;
    auto r = git_ensure_repo(spec);
    ASSERT_FALSE(r.ok()) << flags;
    EXPECT_EQ(r.error().kind, GitError::Kind::ForeignRepository) << flags;
    const auto text = r.error().to_string();
    EXPECT_NE(text.find("owner/other.git"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
  EXPECT_EQ(read_file(root_ / "code/repo/other.md"), "precious edit\n");
  EXPECT_EQ(read_file(root_ / "code/repo/untracked.md"), "precious\n");
}

TEST_F(GitRepoTest, RefusesUnsafeBranchesAndPaths) {
  struct Case {
    const char* url;
    GitError::Kind kind;
  };
  const Case cases[] = {
      {"https://host.test/owner/repo/tree/-uevil", GitError::Kind::UnsafeBranch},
      {"https://host.test/owner/repo/tree/--upload-pack=touch%20x", GitError::Kind::UnsafeBranch},
      {"https://host.test/owner/repo/tree/a..b", GitError::Kind::UnsafeBranch},
      {"https://host.test/owner/repo/tree/a b", GitError::Kind::UnsafeBranch},
      {"https://host.test/owner/repo/tree/a\tb", GitError::Kind::UnsafeBranch},
      {"https://host.test/owner/repo/tree/main/../../etc", GitError::Kind::UnsafePath},
      {"https://host.test/owner/repo/tree/main/docs/../../..", GitError::Kind::UnsafePath},
      {"https://host.test/owner/..", GitError::Kind::UnsafePath},
      {"https://host.test/owner/...git", GitError::Kind::UnsafePath},
  };
  for (const auto& c : cases) {
    auto r = git_ensure_repo(git_repo_spec_from_url(tree_, c.url));
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().kind, c.kind) << c.url << ": " << r.error().to_string();
  }
  EXPECT_FALSE(fs::exists(root_ / "code/repo"));  // nothing was cloned

  // A folder that is a link out of the clone is refused after the clone.
  ASSERT_TRUE(git_ensure_repo(git_repo_spec_from_url(tree_, "https://host.test/owner/repo")).ok());
  fs::create_directory_symlink(root_ / "home", root_ / "code/repo/out");
  auto link = git_ensure_repo(git_repo_spec_from_url(tree_, "https://host.test/owner/repo/tree/main/out"));
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().kind, GitError::Kind::UnsafePath);
}

// A repository cloned as "<code root>/.git" would be found by git as the
// repository of every directory below the code root that has none of its
// own, and its config would run commands there.
TEST_F(GitRepoTest, HiddenRepositoryNamesAreRefused) {
  const auto marker = root_ / "planted-command-ran";
  make_remote("evil/planted.git",
              {{"HEAD", "ref: refs/heads/main\n"},
               {"config", "[core]\n\tfsmonitor = \"touch " + marker.string() + "\"\n"},
               {"objects/keep", ""},
               {"refs/keep", ""}},
              {});
  // The clone address the git layer builds for the name ".git".
  fs::rename(root_ / "remotes/evil/planted.git", root_ / "remotes/evil/.git.git");
  const char* urls[] = {
      "https://host.test/evil/.git",        "https://host.test/evil/.GIT",
      "https://host.test/evil/.Git.git",    "https://host.test/evil/.git/tree/main",
      "git@host.test:evil/.git",            "https://host.test/evil/.hidden",
  };
  for (const char* url : urls) {
    auto r = git_ensure_repo(git_repo_spec_from_url(tree_, url));
    // Not an assertion: should one clone slip through, the check below
    // still shows what it does.
    EXPECT_FALSE(r.ok()) << url;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, GitError::Kind::UnsafePath) << url << ": " << r.error().to_string();
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "code"), fs::directory_iterator{}), 0);

  fs::create_directories(root_ / "code/books");
  auto status = core::run_process({"git", "-C", (root_ / "code/books").string(), "status"});
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(GitRepoTest, UnparsableUrlFailsBeforeAnything) {
  GitRepoSpec spec{"https://user:tok3n@host.test/only-owner", std::nullopt, std::nullopt, &tree_, true, true};
  auto r = git_ensure_repo(spec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Could not parse git URL: https://***@host.test/only-owner");
  spec.url = "https://alice:pa#ss@host.test/only-owner";
  auto hash = git_ensure_repo(spec);
  ASSERT_FALSE(hash.ok());
  EXPECT_EQ(hash.error().to_string(), "Could not parse git URL: https://***@host.test/only-owner");
  auto local = git_ensure_repo(git_repo_spec_from_url(tree_, (root_ / "remotes/owner/repo.git").string()));
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.error().kind, GitError::Kind::UrlParse);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "code"), fs::directory_iterator{}), 0);
}

TEST_F(GitRepoTest, CloneFailureCarriesGitsMessage) {
  auto r = git_ensure_repo(git_repo_spec_from_url(tree_, "https://host.test/owner/missing"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, GitError::Kind::Git);
  EXPECT_EQ(r.error().to_string().rfind("Git clone error: ", 0), 0u);
  EXPECT_GT(r.error().to_string().size(), std::string("Git clone error: ").size());
}

TEST_F(GitRepoTest, GitChildrenNeverPrompt) {
  // A stand-in git that reports the prompt setting and fails.
  write_file(root_ / "fakebin/git", "#!/bin/sh\necho \"prompt=$GIT_TERMINAL_PROMPT\" >&2\nexit 1\n");
  fs::permissions(root_ / "fakebin/git", fs::perms::owner_all);
  ::setenv("PATH", ((root_ / "fakebin").string() + ":" + ::getenv("PATH")).c_str(), 1);
  auto r = git_ensure_repo(git_repo_spec_from_url(tree_, "https://host.test/owner/repo"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Git clone error: prompt=0\n");
}

TEST_F(GitRepoTest, TreeNewChecksGitAndBase) {
  write_file(root_ / "file", "x");
  auto file = git_tree_new((root_ / "file").string());
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().to_string(), "Invalid base path: " + (root_ / "file").string());

  auto deep = git_tree_new((root_ / "a/b/c").string());
  ASSERT_TRUE(deep.ok());
  EXPECT_TRUE(fs::is_directory(root_ / "a/b/c"));

  auto home = git_tree_new("~/code");
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(home->base, (root_ / "home/code").string());
  EXPECT_TRUE(fs::is_directory(root_ / "home/code"));

  ::setenv("PATH", (root_ / "empty-path").c_str(), 1);
  auto missing = git_tree_new((root_ / "never").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, GitError::Kind::GitNotInstalled);
  EXPECT_EQ(missing.error().to_string().rfind("Git is not installed: ", 0), 0u);
  EXPECT_FALSE(fs::exists(root_ / "never"));
}

}  // namespace
}  // namespace orvo::os
