// Runs the real `git` against local bare repositories. The https addresses
// the git layer builds are pointed at them through a test-only global git
// configuration (url.<base>.insteadOf), with a test HOME and no system
// configuration, so clone, branch switch, reset and pull run for real.
#include "os/git/git_repo.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/hash/hash.hpp"
#include "core/http/server.hpp"
#include "core/fs/atomic_write.hpp"
#include "core/process/run.hpp"
#include "core/testing/hermetic.hpp"
#include "core/testing/silent_host.hpp"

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
    auto r = core::run_process(args, core::testing::hermetic());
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
    auto r = core::run_process({"git", "-C", dir.string(), "rev-parse", "--abbrev-ref", "HEAD"},
                               core::testing::hermetic());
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
  auto url = core::run_process({"git", "-C", *dir, "config", "--get", "remote.origin.url"}, core::testing::hermetic());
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
  auto status = core::run_process({"git", "-C", (root_ / "code/books").string(), "status"}, core::testing::hermetic());
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(GitRepoTest, UnparsableUrlFailsBeforeAnything) {
  GitRepoSpec spec;
  spec.url = "https://user:tok3n@host.test/only-owner";
  spec.tree = &tree_;
  spec.reset = true;
  spec.pull = true;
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


// --- remotes on loopback: credentials, a host that never answers, a clone cut short

// Every process's command line, as `ps` shows it to any user.
std::string all_command_lines() {
  std::string out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // A process that ends while it is read fails the read (ESRCH): it is
    // gone, so it mentions nothing.
    auto read = core::read_file(it->path() / "cmdline");
    if (!read.ok()) continue;
    std::string line = std::move(read).value();
    std::replace(line.begin(), line.end(), '\0', ' ');
    out += line + "\n";
  }
  return out;
}

// Every byte of every file below `dir`.
std::string all_file_contents(const fs::path& dir) {
  std::string out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) out += read_file(entry.path());
  }
  return out;
}

// Git's smart HTTP protocol (git http-backend) behind HTTP Basic
// authentication on loopback. Each request also looks at every command line
// on the machine for the secret while git is running.
class SmartHttpRemote {
 public:
  // `watched`: the forms of the secret that must never show in a command line.
  SmartHttpRemote(fs::path project_root, fs::path scratch, std::string user, std::string password,
                  std::vector<std::string> watched)
      : root_(std::move(project_root)), scratch_(std::move(scratch)), user_(std::move(user)),
        password_(std::move(password)), watched_(std::move(watched)) {
    fs::create_directories(scratch_);
    auto server = core::http::Server::listen_tcp("127.0.0.1", 0, [this](const core::http::Request& r) {
      return handle(r);
    });
    if (server.ok()) server_ = std::move(server).value();
  }
  bool ok() const { return server_ != nullptr; }
  std::uint16_t port() const { return server_->port(); }
  int authorised_requests() const { return authorised_.load(); }
  bool secret_seen_in_argv() const { return seen_in_argv_.load(); }

 private:
  core::http::Response handle(const core::http::Request& req) {
    const std::string lines = all_command_lines();
    for (const auto& needle : watched_) {
      if (lines.find(needle) != std::string::npos) seen_in_argv_ = true;
    }
    const std::string expected = "Basic " + core::base64_encode(user_ + ":" + password_);
    if (req.header("Authorization").value_or("") != expected) {
      auto r = core::http::Response::text(401, "credentials needed");
      r.set_header("WWW-Authenticate", "Basic realm=\"git\"");
      return r;
    }
    ++authorised_;
    const auto q = req.target.find('?');
    const fs::path body = scratch_ / ("body-" + std::to_string(counter_++));
    std::ofstream(body, std::ios::binary) << req.body;
    core::ProcessOptions o;
    o.env = {{"GIT_PROJECT_ROOT", root_.string()},
             {"GIT_HTTP_EXPORT_ALL", "1"},
             {"PATH_INFO", req.target.substr(0, q)},
             {"QUERY_STRING", q == std::string::npos ? "" : req.target.substr(q + 1)},
             {"REQUEST_METHOD", req.method},
             {"CONTENT_TYPE", std::string(req.header("Content-Type").value_or(""))},
             {"CONTENT_LENGTH", std::to_string(req.body.size())},
             {"HTTP_CONTENT_ENCODING", std::string(req.header("Content-Encoding").value_or(""))},
             {"GIT_PROTOCOL", std::string(req.header("Git-Protocol").value_or(""))},
             {"REMOTE_USER", user_},
             {"REMOTE_ADDR", "127.0.0.1"}};
    // The request body on standard input; the file name is an argument, not shell text.
    auto cgi = core::run_process({"sh", "-c", "exec git http-backend < \"$0\"", body.string()}, o);
    if (!cgi.ok()) return core::http::Response::text(500, cgi.error().to_string());
    std::string& out = cgi->out;
    const auto head_end = out.find("\r\n\r\n");
    if (head_end == std::string::npos) return core::http::Response::text(500, cgi->err);
    core::http::Response r;
    r.body = out.substr(head_end + 4);
    std::istringstream head(out.substr(0, head_end));
    for (std::string line; std::getline(head, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = line.substr(0, colon);
      const std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
      if (name == "Status") {
        r.status = static_cast<unsigned>(std::stoul(value));
      } else {
        r.set_header(name, value);
      }
    }
    return r;
  }

  fs::path root_;
  fs::path scratch_;
  std::string user_;
  std::string password_;
  std::vector<std::string> watched_;
  std::atomic<int> authorised_{0};
  std::atomic<bool> seen_in_argv_{false};
  std::atomic<int> counter_{0};
  std::unique_ptr<core::http::Server> server_;
};

using core::testing::SilentHost;

class GitRemoteTest : public GitRepoTest {
 protected:
  // Sends https://<host>/ to `base` from now on (in place of any earlier route).
  void route(const std::string& host, const std::string& base) {
    if (!base_config_) base_config_ = read_file(root_ / "gitconfig");
    routes_[host] = base;
    std::ofstream out(root_ / "gitconfig", std::ios::binary | std::ios::trunc);
    out << *base_config_ << extra_config_;
    for (const auto& [h, b] : routes_) out << "[url \"" << b << "\"]\n\tinsteadOf = https://" << h << "/\n";
  }
  void add_config(const std::string& text) {
    if (!base_config_) base_config_ = read_file(root_ / "gitconfig");
    extra_config_ += text;
    std::ofstream(root_ / "gitconfig", std::ios::app) << text;
  }

  bool any_process_mentions(const std::string& text) {
    return all_command_lines().find(text) != std::string::npos;
  }

  // Polls for up to five seconds: processes take a moment to be reaped.
  bool no_process_mentions(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (!any_process_mentions(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::optional<std::string> base_config_;
  std::string extra_config_;
  std::map<std::string, std::string> routes_;
};

// A loopback port nothing listens on a moment later.
std::uint16_t free_port() { return SilentHost().port(); }

TEST_F(GitRemoteTest, CredentialsReachGitOnlyThroughItsEnvironment) {
  const std::string secret = "s3cr@t-Pw";
  SmartHttpRemote remote(root_ / "remotes", root_ / "http", "alice", secret, {secret, "s3cr%40t-Pw"});
  ASSERT_TRUE(remote.ok());
  route("auth.test", "http://127.0.0.1:" + std::to_string(remote.port()) + "/");
  // The user's own helper would store whatever it is given.
  add_config("[credential]\n\thelper = store\n");

  auto spec = git_repo_spec_from_url(tree_, "https://alice:s3cr%40t-Pw@auth.test/owner/repo.git");
  auto dir = git_ensure_repo(spec);
  ASSERT_TRUE(dir.ok()) << dir.error().to_string();
  EXPECT_EQ(read_file(root_ / "code/repo/README.md"), "main readme\n");
  EXPECT_GT(remote.authorised_requests(), 0);
  EXPECT_FALSE(remote.secret_seen_in_argv());

  // A pull of the clone authenticates the same way.
  push_to_main("owner/repo.git", "NEW.md", "new\n");
  spec.pull = true;
  auto pulled = git_ensure_repo(spec);
  ASSERT_TRUE(pulled.ok()) << pulled.error().to_string();
  EXPECT_EQ(read_file(root_ / "code/repo/NEW.md"), "new\n");
  EXPECT_FALSE(remote.secret_seen_in_argv());

  // Nothing of the credentials stays in the checkout or with the user's helper.
  const std::string stored = all_file_contents(root_ / "code/repo");
  for (const std::string& part : {secret, std::string("s3cr%40t"), std::string("alice")}) {
    EXPECT_EQ(stored.find(part), std::string::npos) << part;
  }
  EXPECT_NE(read_file(root_ / "code/repo/.git/config").find("https://auth.test/owner/repo.git"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "home/.git-credentials"));

  // A wrong secret fails without a prompt and without showing it.
  auto wrong = git_repo_spec_from_url(tree_, "https://alice:WrongPw@auth.test/owner/other.git");
  auto refused = git_ensure_repo(wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string().find("WrongPw"), std::string::npos) << refused.error().to_string();
  EXPECT_FALSE(fs::exists(root_ / "code/other"));
}

// Every form a secret can take in an address: it reaches git only through
// its environment, or the address is refused before any git runs; no text,
// command line or folder name shows it.
TEST_F(GitRemoteTest, NoAddressFormShowsItsSecret) {
  struct Case {
    const char* url;
    const char* secret;  // the remote's password, and what must never show
    std::optional<GitError::Kind> refused;
  };
  const Case cases[] = {
      {"https://alice:pa ss-S3c@auth.test/owner/repo.git", "pa ss-S3c", std::nullopt},
      {"https://alice:it's-S3c@auth.test/owner/repo.git", "it's-S3c", std::nullopt},
      {"https://auth.test/owner/repo?access_token=T0KEN-q", "T0KEN-q", GitError::Kind::UnsupportedUrl},
      {"https://auth.test/owner/repo/tree/main/docs?private_token=T0KEN-b", "T0KEN-b",
       GitError::Kind::UnsupportedUrl},
      {"https://alice:pa?ss-S3c@auth.test/owner/repo.git", "pa?ss-S3c", GitError::Kind::UnsupportedUrl},
      {"alice:Scp-s3cret@auth.test:owner/repo", "Scp-s3cret", GitError::Kind::UrlParse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    fs::remove_all(root_ / "code");
    fs::create_directories(root_ / "code");
    SmartHttpRemote remote(root_ / "remotes", root_ / "http", "alice", c.secret, {c.secret});
    ASSERT_TRUE(remote.ok());
    route("auth.test", "http://127.0.0.1:" + std::to_string(remote.port()) + "/");
    auto spec = git_repo_spec_from_url(tree_, c.url);
    std::string shown;
    spec.on_line = [&shown](const std::string& line) { shown += line + "\n"; };
    auto dir = git_ensure_repo(spec);
    if (c.refused) {
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(dir.error().kind, *c.refused);
      shown += dir.error().to_string();
      if (*c.refused == GitError::Kind::UnsupportedUrl) {
        EXPECT_NE(shown.find("https://<user>:<token>@<host>/<owner>/<repo>"), std::string::npos) << shown;
      }
      EXPECT_EQ(remote.authorised_requests(), 0);
    } else {
      ASSERT_TRUE(dir.ok()) << dir.error().to_string();
      EXPECT_GT(remote.authorised_requests(), 0);
      EXPECT_EQ(all_file_contents(root_ / "code/repo").find(c.secret), std::string::npos);
    }
    EXPECT_EQ(shown.find(c.secret), std::string::npos) << shown;
    EXPECT_FALSE(remote.secret_seen_in_argv());
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "code")) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(c.secret), std::string::npos) << entry.path();
      EXPECT_EQ(name.find('?'), std::string::npos) << entry.path();
    }
  }
}

TEST_F(GitRemoteTest, ACloneWithCredentialsInItsOriginLosesThemAtTheNextPull) {
  // What an earlier version left: the secret in the stored origin.
  ASSERT_TRUE(git_ensure_repo(git_repo_spec_from_url(tree_, "https://host.test/owner/repo")).ok());
  git(root_ / "code/repo", {"remote", "set-url", "origin", "https://bob:0ldS3cret@host.test/owner/repo.git"});
  auto spec = git_repo_spec_from_url(tree_, "https://bob:0ldS3cret@host.test/owner/repo.git");
  spec.pull = true;
  ASSERT_TRUE(git_ensure_repo(spec).ok());
  EXPECT_EQ(all_file_contents(root_ / "code/repo").find("0ldS3cret"), std::string::npos);
}

TEST_F(GitRemoteTest, AHostThatNeverAnswersFailsWithinTheDeadlineNamingIt) {
  SilentHost silent;
  ASSERT_NE(silent.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  route("silent.test", base);
  ASSERT_TRUE(git_ensure_repo(git_repo_spec_from_url(tree_, "https://host.test/owner/repo")).ok());
  git(root_ / "code/repo", {"remote", "set-url", "origin", "https://silent.test/owner/repo.git"});

  struct Case {
    const char* what;
    bool pull;
  };
  for (const Case c : {Case{"clone", false}, Case{"pull", true}}) {
    auto spec = git_repo_spec_from_url(tree_, c.pull ? "https://silent.test/owner/repo" : "https://silent.test/owner/other");
    spec.pull = c.pull;
    spec.network_timeout = std::chrono::milliseconds(1500);
    auto r = git_ensure_repo(spec);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().to_string(),
              fmt::format("Git {} error: no answer from silent.test within 1.5 s", c.what));
    // The whole group went: git and its transport helper.
    EXPECT_TRUE(no_process_mentions(base)) << c.what;
  }
  EXPECT_FALSE(fs::exists(root_ / "code/other"));
  for (const auto& entry : fs::directory_iterator(root_ / "code")) {
    EXPECT_EQ(entry.path().filename(), "repo") << "left behind: " << entry.path();
  }
}

// A host that sends nothing ends the command after the idle time, long
// before the whole time-out, with the same words.
TEST_F(GitRemoteTest, AHostThatSendsNothingFailsAfterTheIdleTime) {
  SilentHost silent;
  ASSERT_NE(silent.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  route("silent.test", base);
  auto spec = git_repo_spec_from_url(tree_, "https://silent.test/owner/other");
  spec.network_timeout = std::chrono::seconds(120);
  spec.network_idle_timeout = std::chrono::milliseconds(1500);
  auto r = git_ensure_repo(spec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Git clone error: no answer from silent.test within 1.5 s");
  EXPECT_TRUE(no_process_mentions(base));
  EXPECT_FALSE(fs::exists(root_ / "code/other"));
}

TEST_F(GitRemoteTest, TheNetworkCommandsOfOneCallShareOneDeadline) {
  SilentHost silent;
  ASSERT_NE(silent.port(), 0);
  route("silent.test", "http://127.0.0.1:" + std::to_string(silent.port()) + "/");
  ASSERT_TRUE(git_ensure_repo(git_repo_spec_from_url(tree_, "https://host.test/owner/repo")).ok());
  git(root_ / "code/repo", {"remote", "set-url", "origin", "https://silent.test/owner/repo.git"});
  // A branch switch fetches first, then the pull: two commands on the network.
  auto spec = git_repo_spec_from_url(tree_, "https://silent.test/owner/repo/tree/main");
  spec.pull = true;
  spec.network_timeout = std::chrono::milliseconds(1500);
  auto r = git_ensure_repo(spec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Git pull error: no answer from silent.test within 1.5 s");
  // The fetch spent the whole deadline, so the pull never went out: one
  // connection reached the host, where a deadline per command gives two.
  EXPECT_EQ(silent.callers(), 1);
}

// Runs git_ensure_repo in a separate process standing in for the server,
// which is killed while its clone waits on the network.
TEST_F(GitRemoteTest, ACloneCutShortByAKillLeavesNothingTheNextImportTripsOver) {
  SilentHost silent;
  ASSERT_NE(silent.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  route("daemon.test", base);

  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    auto spec = git_repo_spec_from_url(tree_, "https://daemon.test/owner/repo");
    (void)git_ensure_repo(spec);
    ::_exit(0);
  }
  // Wait until git has made its folder and connected.
  const std::string partial = ".repo.partial-" + std::to_string(server) + "-";
  bool cloning = false;
  for (int i = 0; i < 1000 && !cloning; ++i) {
    for (const auto& entry : fs::directory_iterator(root_ / "code")) {
      cloning = cloning || entry.path().filename().string().rfind(partial, 0) == 0;
    }
    cloning = cloning && any_process_mentions(base);
    if (!cloning) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(server, SIGKILL);
  int status = 0;
  ::waitpid(server, &status, 0);
  ASSERT_TRUE(cloning);
  // Git dies with the process that started it.
  EXPECT_TRUE(no_process_mentions(partial));
  EXPECT_FALSE(fs::exists(root_ / "code/repo"));

  // The next start removes the leftover; the repository now answers, served
  // by a git daemon on loopback, and the clone succeeds.
  EXPECT_EQ(git_remove_partial_clones((root_ / "code").string()), 1u);
  EXPECT_TRUE(fs::is_empty(root_ / "code"));
  const std::string port = std::to_string(free_port());
  auto daemon = core::ChildProcess::spawn({"git", "daemon", "--reuseaddr", "--listen=127.0.0.1", "--port=" + port,
                                           "--export-all", "--base-path=" + (root_ / "remotes").string(),
                                           (root_ / "remotes").string()});
  ASSERT_TRUE(daemon.ok());
  route("daemon.test", "git://127.0.0.1:" + port + "/");
  core::Result<std::string, GitError> dir = core::Err{GitError{}};
  for (int i = 0; i < 100 && !dir.ok(); ++i) {
    // The daemon takes a moment to listen; until then the clone is refused.
    dir = git_ensure_repo(git_repo_spec_from_url(tree_, "https://daemon.test/owner/repo"));
    if (!dir.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(dir.ok()) << dir.error().to_string();
  EXPECT_EQ(read_file(root_ / "code/repo/README.md"), "main readme\n");
}

TEST_F(GitRemoteTest, PartialClonesOfLiveProcessesStay) {
  fs::create_directories(root_ / "code");
  const auto mine = root_ / "code" / (".repo.partial-" + std::to_string(::getpid()) + "-0");
  const auto init = root_ / "code" / ".repo.partial-1-0";  // pid 1 is always alive
  const auto plain = root_ / "code" / "repo.partial-999999999-0";  // not hidden: a user's folder
  const auto files = {mine, init, plain};
  for (const auto& dir : files) fs::create_directories(dir / ".git");
  EXPECT_EQ(git_remove_partial_clones((root_ / "code").string()), 0u);
  for (const auto& dir : files) EXPECT_TRUE(fs::exists(dir)) << dir;
}

TEST_F(GitRemoteTest, AnUnbornCheckoutOfTheSameOriginIsClonedAgain) {
  struct Case {
    bool pull;
    bool reset;
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    // What an interrupted clone of an earlier version left: a .git with no commit.
    const auto dir = root_ / "code/repo";
    fs::remove_all(dir);
    fs::create_directories(dir);
    git(dir, {"init", "-q"});
    git(dir, {"remote", "add", "origin", "https://host.test/owner/repo.git"});
    auto spec = git_repo_spec_from_url(tree_, "https://host.test/owner/repo");
    spec.pull = c.pull;
    spec.reset = c.reset;
    std::vector<std::string> lines;
    spec.on_line = [&](const std::string& line) { lines.push_back(line); };
    auto r = git_ensure_repo(spec);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(read_file(dir / "README.md"), "main readme\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], dir.string() + " holds an unfinished clone (no commit checked out): removing it and cloning again");
  }

  // Another repository's unborn checkout is not ours to remove.
  const auto dir = root_ / "code/repo";
  fs::remove_all(dir);
  fs::create_directories(dir);
  git(dir, {"init", "-q"});
  git(dir, {"remote", "add", "origin", "https://host.test/owner/other.git"});
  write_file(dir / "work.md", "mine\n");
  auto spec = git_repo_spec_from_url(tree_, "https://host.test/owner/repo");
  spec.pull = true;
  auto r = git_ensure_repo(spec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, GitError::Kind::ForeignRepository);
  EXPECT_EQ(read_file(dir / "work.md"), "mine\n");
}

}  // namespace
}  // namespace orvo::os
