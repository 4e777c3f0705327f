#include "core/testing/hermetic.hpp"
#include "library/doctree/scanner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/logger/logger.hpp"
#include "core/process/run.hpp"
#include "library/doctree/test_dir.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The scanner reports through the process-wide logger: keep its files in a
// temporary directory instead of the user's home.
class TempLogDir : public ::testing::Environment {
 public:
  void SetUp() override {
    core::LoggerConfig config = core::logger_config_default();
    config.log_dir = dir_.path() / "logs";
    core::logging_init(config);
  }
  void TearDown() override { core::logger_shutdown(); }

 private:
  TempDir dir_;
};
const auto* const kTempLogDir = ::testing::AddGlobalTestEnvironment(new TempLogDir);

ScanConfig path_source(const fs::path& p, std::optional<std::string> ns = std::nullopt) {
  ScanConfig s;
  s.path = p.string();
  s.namespace_ = std::move(ns);
  return s;
}

std::vector<std::string> names(const CollectionScan& scan) {
  std::vector<std::string> out;
  for (const auto& [k, v] : scan.collections) out.push_back(k);
  return out;
}

TEST(ScanCollections, EmptyAndSkippedSources) {
  auto none = scan_collections({}, std::nullopt);
  EXPECT_TRUE(none.collections.empty() && none.errors.empty() && none.warnings.empty());
  auto skipped = scan_collections({ScanConfig{}}, std::nullopt);
  EXPECT_TRUE(skipped.collections.empty() && skipped.errors.empty());
}

TEST(ScanCollections, CollectionDirectoryKeepsItsWrittenName) {
  TempDir tmp;
  tmp.write("lib/Guides/.collection", "name: My Guides\n");
  tmp.write("lib/Guides/a.md", "# A\n");
  auto direct = scan_collections({path_source(tmp / "lib/Guides")}, std::nullopt);
  EXPECT_EQ(names(direct), std::vector<std::string>{"Guides"});
  EXPECT_EQ(direct.collections.at("Guides").path, (tmp / "lib/Guides").string());
  EXPECT_EQ(direct.collections.at("Guides").namespace_, "default");

  auto searched = scan_collections({path_source(tmp / "lib", "docs")}, std::nullopt);
  EXPECT_EQ(names(searched), std::vector<std::string>{"myguides"});
  EXPECT_EQ(searched.collections.at("myguides").path, (tmp / "lib/Guides").string());
  EXPECT_EQ(searched.collections.at("myguides").namespace_, "docs");

  auto slash = scan_collections({path_source((tmp / "lib/Guides").string() + "/")}, std::nullopt);
  EXPECT_EQ(names(slash), std::vector<std::string>{"Guides"});

  // '.' of a collection directory has no name: skipped without an error.
  const auto cwd = fs::current_path();
  fs::current_path(tmp / "lib/Guides");
  auto dot = scan_collections({path_source(".")}, std::nullopt);
  fs::current_path(cwd);
  EXPECT_TRUE(dot.collections.empty());
  EXPECT_TRUE(dot.errors.empty());
}

TEST(ScanCollections, FindMatchesAfterNameFix) {
  TempDir tmp;
  tmp.write("Getting-Started/.collection", "");
  auto scan = scan_collections({path_source(tmp / "Getting-Started")}, std::nullopt);
  ASSERT_EQ(names(scan), std::vector<std::string>{"Getting-Started"});
  for (const char* n : {"Getting-Started", "getting_started", "GETTING-started"}) {
    const auto* c = scan.find(n);
    ASSERT_NE(c, nullptr) << n;
    EXPECT_EQ(c->name, "Getting-Started");
  }
  EXPECT_EQ(scan.find("other"), nullptr);
}

TEST(ScanCollections, ErrorsPerSource) {
  TempDir tmp;
  tmp.write("empty/readme.txt", "x");
  tmp.write("bad/one/.collection", "");
  tmp.write("bad/one/read.acl", "\xff\n");
  tmp.write("bad/two/.collection", "");
  tmp.write("good/.collection", "");
  ScanConfig git_bad;
  git_bad.git_url = "https://user:s3cret@host.test/only-owner";
  ScanConfig empty_git = path_source(tmp / "good");
  empty_git.git_url = "";
  auto scan = scan_collections({path_source("~/orvo-no-such-dir"), path_source(tmp / "empty"),
                                path_source(tmp / "bad"), git_bad, empty_git},
                               (tmp / "code").string());
  ASSERT_EQ(scan.errors.size(), 4u);
  EXPECT_EQ(scan.errors[0], "Path does not exist: ~/orvo-no-such-dir");
  EXPECT_EQ(scan.errors[1], "No collections found in " + (tmp / "empty").string() +
                                ": expected .collection file or subdirectories with collections");
  EXPECT_EQ(scan.errors[2].rfind("Failed to scan " + (tmp / "bad").string() + ": IO error: ", 0), 0u)
      << scan.errors[2];
  EXPECT_EQ(scan.errors[3], "Failed to clone https://***@host.test/only-owner: Git operation failed: "
                            "Could not parse git URL: https://***@host.test/only-owner");
  // Nothing of the failed search, not even 'two'; the empty git_url scanned its path.
  EXPECT_EQ(names(scan), std::vector<std::string>{"good"});
}

// Books that scan one folder share one search per memo: the second book
// gets what the first found, even though the folder has changed since, and
// the merge rules of the sources stay those of a scan without a memo.
TEST(ScanCollections, MemoSearchesEachSourceOnce) {
  TempDir tmp;
  tmp.write("lib/a/.collection", "");
  tmp.write("lib/b/.collection", "");
  tmp.write("solo/.collection", "");
  const std::vector<ScanConfig> sources = {path_source(tmp / "lib"), path_source(tmp / "solo"),
                                           path_source(tmp / "missing")};
  ScanMemo memo;
  const auto plain = scan_collections(sources, std::nullopt);
  const auto first = scan_collections(sources, ScanSettings{}, &memo);
  EXPECT_EQ(names(first), names(plain));
  EXPECT_EQ(first.errors, plain.errors);
  EXPECT_EQ(memo.size(), 3u);

  tmp.write("lib/c/.collection", "");
  const auto second = scan_collections({path_source(tmp / "lib")}, ScanSettings{}, &memo);
  EXPECT_EQ(names(second), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(memo.size(), 3u);
  // A new memo sees the change.
  ScanMemo fresh;
  EXPECT_EQ(names(scan_collections({path_source(tmp / "lib")}, ScanSettings{}, &fresh)),
            (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ScanCollections, SearchFindsNestedAndSkipsUnreadable) {
  TempDir tmp;
  tmp.write("lib/a/.collection", "");
  tmp.write("lib/a/inner/.collection", "name: nested\n");
  tmp.write("lib/b/.collection", "");
  tmp.write("lib/locked/c/.collection", "");
  ::chmod((tmp / "lib/locked").c_str(), 0);
  auto scan = scan_collections({path_source(tmp / "lib")}, std::nullopt);
  ::chmod((tmp / "lib/locked").c_str(), 0755);
  EXPECT_TRUE(scan.errors.empty());
  if (::geteuid() == 0) {
    EXPECT_EQ(names(scan), (std::vector<std::string>{"a", "b", "c", "nested"}));
  } else {
    EXPECT_EQ(names(scan), (std::vector<std::string>{"a", "b", "nested"}));
  }
}

// The search for collections walks the same hostile shapes as the scan: a
// chain deeper than the walk goes and a directory that links to itself
// twice over.
TEST(ScanCollections, SearchSurvivesDeepAndLinkedTrees) {
  TempDir tmp;
  tmp.write("lib/a/.collection", "");
  ASSERT_TRUE(testing::make_deep_chain(tmp / "lib", 5000));
  fs::create_directory_symlink(".", tmp / "lib/a/self");
  fs::create_directory_symlink("..", tmp / "lib/a/up");
  auto scan = scan_collections({path_source(tmp / "lib")}, std::nullopt);
  EXPECT_TRUE(scan.errors.empty());
  EXPECT_EQ(names(scan), std::vector<std::string>{"a"});
  EXPECT_TRUE(testing::remove_deep_chain(tmp / "lib"));
}

// A local source is searched as a clone is: links that leave it are not
// followed, links inside it lead to a directory already walked at most once.
TEST(ScanCollections, LocalSearchStaysInsideItsSource) {
  TempDir tmp;
  tmp.write("lib/a/.collection", "");
  tmp.write("lib/deep/b/.collection", "");
  tmp.write("outside/stolen/.collection", "");
  struct Case {
    std::string link;
    fs::path target;
  };
  const Case cases[] = {
      {"lib/to_outside", tmp / "outside"},
      {"lib/to_stolen", tmp / "outside/stolen"},
      {"lib/to_root", "/"},
      {"lib/relative_up", "../outside"},
      {"lib/to_b", tmp / "lib/deep/b"},  // inside: b is found once, under its own path
      {"lib/a/to_deep", "../deep"},
  };
  for (const auto& c : cases) fs::create_directory_symlink(c.target, tmp / c.link);
  auto scan = scan_collections({path_source(tmp / "lib")}, std::nullopt);
  EXPECT_TRUE(scan.errors.empty());
  EXPECT_EQ(names(scan), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(scan.collections.count("b"), 1u);
  EXPECT_EQ(scan.collections.at("b").path, fs::canonical(tmp / "lib/deep/b").string());
}

TEST(ScanCollections, DuplicateNamesAcrossSources) {
  TempDir tmp;
  tmp.write("one/intro/.collection", "");
  tmp.write("two/intro/.collection", "");
  auto first_wins = scan_collections({path_source(tmp / "one", "n1"), path_source(tmp / "two", "n2")}, std::nullopt);
  EXPECT_EQ(first_wins.collections.at("intro").namespace_, "n1");
  EXPECT_EQ(first_wins.collections.at("intro").path, (tmp / "one/intro").string());

  auto direct_replaces =
      scan_collections({path_source(tmp / "one", "n1"), path_source(tmp / "two/intro", "n2")}, std::nullopt);
  EXPECT_EQ(direct_replaces.collections.at("intro").namespace_, "n2");
  EXPECT_EQ(direct_replaces.collections.at("intro").path, (tmp / "two/intro").string());
}

TEST(ResolveScanNamespace, Table) {
  struct Case {
    std::optional<std::string> ns;
    std::optional<std::string> git_url;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, "https://github.com/acme/docs", "acme"},
      {"", "git@github.com:acme/docs.git", "acme"},
      {"docs", "https://github.com/acme/docs", "docs"},
      {std::nullopt, std::nullopt, "default"},
      {std::nullopt, "/local/path", "default"},
  };
  for (const auto& c : cases) {
    ScanConfig s;
    s.namespace_ = c.ns;
    s.git_url = c.git_url;
    EXPECT_EQ(resolve_scan_namespace(s), c.expected);
  }
  EXPECT_EQ(ensure_scan_repo(ScanConfig{}, std::nullopt).error(), "No git_url provided");
}

// A git source for real: a local bare repository behind the https address,
// through a test-only global git configuration.
TEST(ScanCollections, GitSourceIsClonedAndConfined) {
  TempDir tmp;
  const std::string saved_home = ::getenv("HOME") ? ::getenv("HOME") : "";
  tmp.write("gitconfig", "[user]\n\tname = T\n\temail = t@example.com\n[init]\n\tdefaultBranch = main\n"
                         "[protocol \"file\"]\n\tallow = always\n[url \"file://" +
                             (tmp / "remotes").string() + "/\"]\n\tinsteadOf = https://host.test/\n");
  ::setenv("GIT_CONFIG_GLOBAL", (tmp / "gitconfig").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("HOME", tmp.path().c_str(), 1);
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", (tmp / "work").string()});
    auto r = core::run_process(args, core::testing::hermetic());
    ASSERT_TRUE(r.ok() && r->exit_code == 0) << (r.ok() ? r->err : r.error().to_string());
  };
  tmp.write("outside/stolen/.collection", "");
  tmp.write("work/books/manual/.collection", "name: Manual\n");
  tmp.write("work/books/manual/a.md", "# A\n");
  fs::create_directory_symlink(tmp / "outside", tmp / "work/books/escape");
  fs::create_directories(tmp / "remotes/acme/handbook.git");
  git({"init", "-q"});
  git({"add", "-A"});
  git({"commit", "-q", "-m", "c"});
  git({"init", "-q", "--bare", (tmp / "remotes/acme/handbook.git").string()});
  git({"push", "-q", (tmp / "remotes/acme/handbook.git").string(), "main"});

  ScanConfig source;
  source.git_url = "https://host.test/acme/handbook/tree/main/books";
  auto scan = scan_collections({source}, (tmp / "code").string());
  ::setenv("HOME", saved_home.c_str(), 1);
  ::unsetenv("GIT_CONFIG_GLOBAL");
  ::unsetenv("GIT_CONFIG_NOSYSTEM");
  ASSERT_TRUE(scan.errors.empty()) << scan.errors[0];
  EXPECT_EQ(names(scan), std::vector<std::string>{"manual"});  // not 'stolen' through the link
  EXPECT_EQ(scan.collections.at("manual").namespace_, "acme");
  EXPECT_EQ(scan.collections.at("manual").path, (tmp / "code/handbook/books/manual").string());
}

}  // namespace
}  // namespace orvo::library
