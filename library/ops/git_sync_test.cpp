#include "library/ops/git_sync.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/test_support.hpp"
#include "core/process/run.hpp"
#include "library/ops/background_init.hpp"
#include "library/doctree/test_dir.hpp"
#include "library/library/ai_metadata_push.hpp"

namespace orvo::library::ops {
namespace {

namespace fs = std::filesystem;
using library::testing::TempDir;
using Kind = LibraryLine::Kind;

TEST(LibrariesTxt, Parsing) {
  const auto lines = parse_libraries_txt(
      "\n   \n# comment\n   # indented comment\r\n"
      "acme https://host.test/acme/docs.git\r\n"
      "tabbed\t\t  https://host.test/o/r  \n"
      "lonely\n"
      "three words here\n"
      "last git@host.test:o/r.git");
  const std::vector<LibraryLine> expected = {
      {Kind::Entry, "acme", "https://host.test/acme/docs.git", "acme https://host.test/acme/docs.git"},
      {Kind::Entry, "tabbed", "https://host.test/o/r", "tabbed\t\t  https://host.test/o/r"},
      {Kind::Invalid, "", "", "lonely"},
      {Kind::Entry, "three", "words here", "three words here"},
      {Kind::Entry, "last", "git@host.test:o/r.git", "last git@host.test:o/r.git"},
  };
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(parse_libraries_txt("# only\n\n  #x\n").empty());
}

TEST(GitUrls, RefusedForms) {
  struct Case {
    const char* url;
    bool refused;
  };
  const Case cases[] = {
      {"https://host.test/o/r.git", false},
      {"ssh://git@host.test/o/r.git", false},
      {"git://host.test/o/r.git", false},
      {"git@host.test:o/r.git", false},
      {"--upload-pack=touch /tmp/x", true},
      {"-c", true},
      {"file:///etc", true},
      {"ext::sh -c touch% /tmp/x", true},
      {"http://host.test/o/r", true},
      {"https://host.test/o/r?access_token=x", true},
      {"https://host.test/o/r.git#frag", true},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(refuse_git_url(c.url).has_value(), c.refused) << c.url;
  const auto shown = refuse_git_url("ftp://user:secret@host.test/o/r");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->find("secret"), std::string::npos) << *shown;
}

TEST(GitUrls, CodeRootMustStayInside) {
  TempDir dir;
  fs::create_directories(dir / "code/sub");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "code/link");
  fs::create_directory_symlink(dir / "missing", dir / "code/dangling");
  const std::string root = (dir / "code").string();
  EXPECT_EQ(checked_code_root("", root), root);
  EXPECT_EQ(checked_code_root((dir / "code/sub").string(), root), (dir / "code/sub").string());
  EXPECT_EQ(checked_code_root((dir / "code/new/deeper").string(), root), (dir / "code/new/deeper").string());
  EXPECT_FALSE(checked_code_root((dir / "code/../other").string(), root));
  EXPECT_FALSE(checked_code_root((dir / "code/link").string(), root));
  EXPECT_FALSE(checked_code_root((dir / "code/dangling/x").string(), root));
  EXPECT_FALSE(checked_code_root("/", root));
  EXPECT_FALSE(checked_code_root("relative/dir", root));
}

// The preserve step before a pull, on a clone of a local bare repository
// reached through a test-only address rewrite.
TEST(PreserveAiMetadata, CommitsOnlyTheAiPathsAndLeavesStagedWorkStaged) {
  TempDir dir;
  auto run = [](const std::vector<std::string>& argv, const fs::path& cwd) {
    core::ProcessOptions o;
    o.working_dir = cwd;
    auto r = core::run_process(argv, o);
    EXPECT_TRUE(r.ok() && r->success()) << argv[1] << ": " << (r.ok() ? r->err : r.error().to_string());
    return r.ok() ? r->out : std::string();
  };
  dir.write("gitconfig", "[user]\n\tname = Test\n\temail = t@example.org\n[protocol \"file\"]\n\tallow = always\n"
                         "[url \"file://" + (dir / "remotes").string() + "/\"]\n\tinsteadOf = https://host.test/\n");
  const ai::testing::ScopedEnv config("GIT_CONFIG_GLOBAL", (dir / "gitconfig").string());
  fs::create_directories(dir / "remotes/owner");
  run({"git", "init", "-q", "--bare", (dir / "remotes/owner/repo.git").string()}, dir.path());
  run({"git", "clone", "-q", "https://host.test/owner/repo.git", (dir / "work").string()}, dir.path());
  dir.write("work/docs/page.md", "# Page\n");
  run({"git", "add", "-A"}, dir / "work");
  run({"git", "commit", "-q", "-m", "start"}, dir / "work");
  run({"git", "push", "-q", "origin", "HEAD"}, dir / "work");

  dir.write("work/docs/.ai/page.toml", "content_hash = \"h\"\n");
  dir.write("work/USERNOTE.txt", "user work\n");
  run({"git", "add", "USERNOTE.txt"}, dir / "work");
  EXPECT_EQ(preserve_ai_metadata(dir / "work", "https://host.test/owner/repo.git"), std::string());

  EXPECT_EQ(run({"git", "log", "-1", "--format=%s", "--name-only"}, dir / "work"),
            "auto: preserve .ai/ metadata before pull\n\ndocs/.ai/page.toml\n");
  EXPECT_EQ(run({"git", "diff", "--cached", "--name-only"}, dir / "work"), "USERNOTE.txt\n");
  // A metadata push after it sends the preserve commit and nothing else.
  dir.write("work/docs/.ai/page.toml", "content_hash = \"h2\"\n");
  EXPECT_EQ(push_ai_metadata(dir / "work"), "Push: .ai/ metadata pushed to remote successfully");
  const std::string remote = run({"git", "log", "--format=%s", "--name-only"}, dir / "remotes/owner/repo.git");
  EXPECT_EQ(remote.find("USERNOTE.txt"), std::string::npos) << remote;
}

TEST(CrashLeftovers, TheStartRemovesUnfinishedClonesAndEndsLeftBrowsers) {
  TempDir dir;
  const ai::testing::ScopedEnv home("HOME", (dir / "home").string());
  const ai::testing::ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
  // A pid that named a process which has ended: a reaped child's.
  auto gone = core::ChildProcess::spawn({"true"});
  ASSERT_TRUE(gone.ok());
  const int dead = gone->pid();
  gone->wait();
  const std::string partial = ".repo.partial-" + std::to_string(dead) + "-0";
  fs::create_directories(dir / "code" / partial / ".git");
  fs::create_directories(dir / "home/code" / partial / ".git");
  fs::create_directories(dir / "code/kept");
  // A print of the ended process whose browser group still runs.
  core::ChildOutput output;
  output.own_group = true;
  auto browser = core::ChildProcess::spawn({"sleep", "60"}, {}, output);
  ASSERT_TRUE(browser.ok());
  dir.write("tmp/.tmpabc123/profile/orvo-browser.pid",
            fmt::format("{} {} {} 1\n", browser->pid(), core::process_start_time(browser->pid()).value(), dead));

  OpsConfig config;
  config.code_root = (dir / "code").string();
  remove_crash_leftovers(config);
  EXPECT_FALSE(fs::exists(dir / "code" / partial));
  EXPECT_FALSE(fs::exists(dir / "home/code" / partial));
  EXPECT_TRUE(fs::exists(dir / "code/kept"));
  EXPECT_FALSE(fs::exists(dir / "tmp/.tmpabc123"));
  EXPECT_EQ(browser->wait(), -1);
}

}  // namespace
}  // namespace orvo::library::ops
