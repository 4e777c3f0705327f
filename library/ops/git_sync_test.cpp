#include "library/ops/git_sync.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "library/doctree/test_dir.hpp"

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

}  // namespace
}  // namespace orvo::library::ops
