/*
 * Checks against a real git repository that git_auto_commit_ai commits the metadata under .ai/ and
 * leaves the user's other work alone. The tests start from a new repository with one commit, call
 * the function on a directory, and read back from git what was committed and what is still staged.
 * A result of true means a commit was made, false that there was nothing to commit or no
 * repository, and an error that git add failed. The last test reaches the same commit through
 * process_collections, with a scripted server answering for the model.
 */
#include "core/testing/hermetic.hpp"
#include "library/ai/git_commit.hpp"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs/atomic_write.hpp"
#include "core/process/run.hpp"
#include "library/ai/collection_run.hpp"
#include "library/ai/testdata/scripted_llm.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// A fresh repository with its own git identity (no user configuration read).
class GitRepo : public ::testing::Test {
 protected:
  // The directory name holds the process id and the test's name, so tests running at the same time
  // in separate processes do not share a repository.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("pageai_git_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    repo_ = root_ / "repo";
    fs::create_directories(repo_ / "docs");
    ASSERT_TRUE(core::write_file_atomic(root_ / "gitconfig",
                                        "[user]\n\tname = Test\n\temail = test@example.com\n"
                                        "[init]\n\tdefaultBranch = main\n")
                    .ok());
    // Set before the first git command: init reads the default branch from this gitconfig, and
    // commit needs its name and email. The fixture owns the three objects, so they live through
    // the test body too.
    home_ = std::make_unique<ScopedEnv>("HOME", root_.c_str());
    config_ = std::make_unique<ScopedEnv>("GIT_CONFIG_GLOBAL", (root_ / "gitconfig").c_str());
    nosystem_ = std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1");
    git({"init", "-q"});
    write("README.md", "readme\n");
    git({"add", "README.md"});
    // Gives HEAD a commit, so commit_count() starts at 1 and reads 2 after one automatic commit.
    git({"commit", "-q", "-m", "initial"});
  }
  void TearDown() override { fs::remove_all(root_); }

  // A non-zero exit is recorded as a failure but does not stop the test; the output is returned
  // all the same, and an empty string when the process could not be run.
  std::string git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    core::ProcessOptions o;
    o.working_dir = repo_;
    auto r = core::run_process(args, core::testing::hermetic(o));
    EXPECT_TRUE(r.ok() && r->success()) << (r.ok() ? r->err : r.error().to_string());
    return r.ok() ? r->out : std::string();
  }
  void write(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(core::write_file_atomic(repo_ / rel, text).ok());
  }
  // std::stoi stops at the newline that ends git's output.
  int commit_count() { return std::stoi(git({"rev-list", "--count", "HEAD"})); }

  fs::path root_;
  fs::path repo_;
  std::unique_ptr<ScopedEnv> home_, config_, nosystem_;
};

TEST_F(GitRepo, CommitsOnlyAiAndLeavesOtherStagedWork) {
  write("docs/.ai/intro.toml", "content_hash = \"x\"\n");
  write("unrelated.txt", "user work\n");
  git({"add", "unrelated.txt"});

  auto r = git_auto_commit_ai(repo_ / "docs");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(*r);
  EXPECT_EQ(commit_count(), 2);
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Update Q&A metadata (.ai/)\n");
  // The empty --format= drops the commit header, leaving only the file names.
  EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "docs/.ai/intro.toml\n");
  // The user's staged file is still staged, not committed.
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "unrelated.txt\n");

  // Nothing new under .ai: no commit.
  auto again = git_auto_commit_ai(repo_ / "docs");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(commit_count(), 2);
}

TEST_F(GitRepo, LeftoverTemporaryFilesAreNotCommitted) {
  // Left by a crash in the middle of atomic writes; a metadata file whose
  // own name holds ".tmp." is a real one.
  write("docs/.ai/intro.toml.tmp.4242.0", "half\n");
  write("docs/.ai/guide/setup.toml.tmp.17.3", "half\n");
  write("docs/.ai/x.tmp.toml", "content_hash = \"x\"\n");
  auto r = git_auto_commit_ai(repo_ / "docs");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(*r);
  EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "docs/.ai/x.tmp.toml\n");
  // An empty index difference shows that the leftovers were not staged along the way either.
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
  EXPECT_TRUE(fs::exists(repo_ / "docs/.ai/intro.toml.tmp.4242.0"));

  // Only leftovers under .ai: nothing to commit.
  write("docs/.ai/x.tmp.toml.tmp.9.9", "half\n");
  auto again = git_auto_commit_ai(repo_ / "docs");
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_FALSE(*again);
  EXPECT_EQ(commit_count(), 2);
}

// git add refuses a path named on its command line that .gitignore excludes, so this is an error
// and not the false of an unchanged directory.
TEST_F(GitRepo, IgnoredAiDirectoryFailsAtAdd) {
  write(".gitignore", ".ai/\n");
  write("docs/.ai/intro.toml", "x\n");
  auto r = git_auto_commit_ai(repo_ / "docs");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().to_string(), ::testing::StartsWith("AI client error: git add .ai/ failed: "));
}

TEST_F(GitRepo, PlainDirectoryIsNoRepository) {
  // Beside repo_ and not inside it, since git looks for a repository in the parent directories as
  // well.
  const fs::path plain = root_ / "plain";
  fs::create_directories(plain / ".ai");
  auto r = git_auto_commit_ai(plain);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

TEST_F(GitRepo, CollectionRunAutoCommits) {
  write("docs/.collection", "");
  write("docs/intro.md", "# Intro\n");
  testing::ScriptedLlm peer([](const core::http::Request&, int) {
    return core::http::Response::json(200, testing::chat_reply_body(testing::pairs_json(1)));
  });
  ASSERT_TRUE(peer.ok());
  ScopedEnv key("GROQ_API_KEY", "k");
  ScopedEnv url("GROQ_BASE_URL", peer.base_url().c_str());
  ScopedEnv k2("OPENROUTER_API_KEY", nullptr), k3("SAMBANOVA_API_KEY", nullptr),
      k4("DEEPINFRA_API_KEY", nullptr);
  ProcessorOptions o;
  o.categories = {Category::News};
  o.auto_commit = true;
  ::testing::internal::CaptureStdout();
  auto stats = process_collections(repo_ / "docs", o);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->processed, 1u);
  EXPECT_THAT(out, ::testing::EndsWith("  Auto-committed .ai/ metadata to git\n"));
  // docs/.collection and docs/intro.md are untracked too, yet stay out of the commit.
  EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "docs/.ai/intro.toml\n");

  // An unchanged re-run processes nothing and runs no git command.
  ::testing::internal::CaptureStdout();
  stats = process_collections(repo_ / "docs", o);
  const std::string out2 = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(stats->unchanged, 1u);
  EXPECT_THAT(out2, ::testing::Not(::testing::HasSubstr("Auto-committed")));
}

}  // namespace
}  // namespace orvo::library
