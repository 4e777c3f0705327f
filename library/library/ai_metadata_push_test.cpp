#include "core/testing/hermetic.hpp"
#include "library/library/ai_metadata_push.hpp"

#include <gtest/gtest.h>

#include "core/process/run.hpp"
#include "library/doctree/test_dir.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(GitCheckoutPathTest, TheCloneLayersDirectory) {
  EXPECT_EQ(git_checkout_path("https://git.example.org/owner/repo.git", "/base"), fs::path("/base/repo"));
  EXPECT_EQ(git_checkout_path("https://git.example.org/owner/repo", "~/code"), fs::path("~/code/repo"));
  EXPECT_EQ(git_checkout_path("git@git.example.org:owner/repo.git", "/b"), fs::path("/b/repo"));
  EXPECT_EQ(git_checkout_path("not a url", "/base"), std::nullopt);
}

// A checkout of a local bare repository, with one commit pushed.
class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run({"git", "init", "-q", "--bare", (dir_ / "remote.git").string()}, dir_.path());
    run({"git", "clone", "-q", (dir_ / "remote.git").string(), (dir_ / "work").string()}, dir_.path());
    configure(work());
    dir_.write("work/docs/page.md", "# Page\n");
    run({"git", "add", "-A"}, work());
    run({"git", "commit", "-q", "-m", "start"}, work());
    run({"git", "push", "-q", "origin", "HEAD"}, work());
  }

  fs::path work() const { return dir_ / "work"; }
  static void configure(const fs::path& dir) {
    run({"git", "config", "user.name", "Test"}, dir);
    run({"git", "config", "user.email", "test@example.org"}, dir);
  }
  static std::string run(const std::vector<std::string>& argv, const fs::path& cwd) {
    core::ProcessOptions o;
    o.working_dir = cwd;
    auto r = core::run_process(argv, core::testing::hermetic(o));
    EXPECT_TRUE(r.ok() && r->success()) << argv[1] << ": " << (r.ok() ? r->err : r.error().to_string());
    return r.ok() ? r->out : "";
  }
  std::string remote_log() const { return run({"git", "log", "--format=%s", "--name-only", "-1"}, dir_ / "remote.git"); }

  TempDir dir_;
};

TEST_F(PushTest, CommitsAndPushesOnlyTheAiPaths) {
  dir_.write("work/docs/.ai/page.toml", "content_hash = \"h\"\n");
  dir_.write("work/docs/staged.md", "user work\n");
  run({"git", "add", "docs/staged.md"}, work());
  EXPECT_EQ(push_ai_metadata(work()), "Push: .ai/ metadata pushed to remote successfully");
  const std::string log = remote_log();
  EXPECT_NE(log.find("Update AI metadata (.ai/)"), std::string::npos) << log;
  EXPECT_NE(log.find("docs/.ai/page.toml"), std::string::npos) << log;
  EXPECT_EQ(log.find("staged.md"), std::string::npos) << log;
  // The user's staged change is still staged, not committed.
  EXPECT_EQ(run({"git", "diff", "--cached", "--name-only"}, work()), "docs/staged.md\n");
}

TEST_F(PushTest, ChangesOutsideAiAreLeftAlone) {
  dir_.write("work/docs/page.md", "# Changed\n");
  EXPECT_EQ(push_ai_metadata(work()), "Push: no .ai/ changes to push");
  EXPECT_EQ(push_ai_metadata(dir_ / "not-a-repo-dir"), "Push failed: git status error: No such file or directory (os error 2)");
  fs::create_directories(dir_ / "plain");
  EXPECT_EQ(push_ai_metadata(dir_ / "plain"), "Push: no .ai/ changes to push");
}

TEST_F(PushTest, AnAiInsideAnotherNameReachesTheCommitAndFailsThere) {
  dir_.write("work/docs/notes.ai.md", "x\n");
  const std::string status = push_ai_metadata(work());
  EXPECT_EQ(status.rfind("Push: commit failed: ", 0), 0u) << status;
}

TEST_F(PushTest, ARejectedPushSaysSoWithoutCredentials) {
  // Another clone moves the remote on, so this push is not a fast-forward.
  run({"git", "clone", "-q", (dir_ / "remote.git").string(), (dir_ / "other").string()}, dir_.path());
  configure(dir_ / "other");
  dir_.write("other/docs/other.md", "o\n");
  run({"git", "add", "-A"}, dir_ / "other");
  run({"git", "commit", "-q", "-m", "other"}, dir_ / "other");
  run({"git", "push", "-q", "origin", "HEAD"}, dir_ / "other");

  dir_.write("work/docs/.ai/page.toml", "x\n");
  const std::string rejected = push_ai_metadata(work());
  EXPECT_EQ(rejected.rfind("Push: git push failed: ", 0), 0u) << rejected;
  EXPECT_NE(rejected.find("rejected"), std::string::npos) << rejected;
  EXPECT_TRUE(rejected.ends_with(". Check credentials/permissions.")) << rejected;

  run({"git", "remote", "set-url", "origin", "http://user:s3cret@127.0.0.1:9/repo.git"}, work());
  dir_.write("work/docs/.ai/page.toml", "y\n");
  const std::string refused = push_ai_metadata(work());
  EXPECT_EQ(refused.rfind("Push: git push failed: ", 0), 0u) << refused;
  EXPECT_EQ(refused.find("s3cret"), std::string::npos) << refused;
}

TEST_F(PushTest, CommitsOfOtherPathsAreNeverPushed) {
  // A commit of the user's own work, not yet on the remote.
  dir_.write("work/USERNOTE.txt", "mine\n");
  run({"git", "add", "USERNOTE.txt"}, work());
  run({"git", "commit", "-q", "-m", "user work"}, work());
  dir_.write("work/docs/.ai/page.toml", "content_hash = \"h\"\n");
  EXPECT_EQ(push_ai_metadata(work()), "Push refused: commits not on the remote change paths outside .ai/: USERNOTE.txt");
  const std::string remote = run({"git", "log", "--format=%s", "--name-only"}, dir_ / "remote.git");
  EXPECT_EQ(remote.find("USERNOTE.txt"), std::string::npos) << remote;
  EXPECT_EQ(remote.find("Update AI metadata"), std::string::npos) << remote;
}

}  // namespace
}  // namespace orvo::library
