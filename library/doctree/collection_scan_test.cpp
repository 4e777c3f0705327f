/*
 * Runs the collection scanner, the document tree and the group and error helpers against real
 * directories, and checks what they return. Most tests build a small tree in a temporary
 * directory, scan it, and compare the resulting names, pages, other files, metadata and issues.
 * Two outcomes are kept apart throughout: a problem that fails the whole scan comes back as an
 * error, while one that spoils a single file becomes an issue beside an otherwise usable
 * collection. The tests share only the fixtures under testdata and a key-sorting helper, so they
 * can run in any order.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "library/doctree/dir_walk.hpp"
#include "library/doctree/doctree.hpp"
#include "library/doctree/test_dir.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Fixtures are read from the source tree, so the build has to define ORVO_SOURCE_DIR and the tests
// need that tree at run time.
const fs::path kTestdata = fs::path(ORVO_SOURCE_DIR) / "library/doctree/testdata";

// Takes any map whose keys convert to std::string. Sorting makes a comparison independent of the
// map's own iteration order, and a failed one prints the whole list of names.
std::vector<std::string> sorted_keys(const auto& map) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : map) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(ScanCollectionDir, FixtureCollection) {
  auto r = scan_collection_dir(kTestdata / "docs");
  // ASSERT rather than EXPECT: the test must stop here on an error, because the next line
  // dereferences the result.
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const Collection& c = *r;
  EXPECT_EQ(c.name, "my_docs");
  // The collection's path is the resolved one, so the expectation has to be resolved as well; a
  // source tree reached through a link would otherwise fail the comparison.
  EXPECT_EQ(c.path, fs::canonical(kTestdata / "docs"));
  EXPECT_EQ(c.read_acl, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(c.write_acl, (std::vector<std::string>{"carol", "\xC3\xBCrsula"}));

  // .hidden.md, Makefile, team.group, sub/read.acl and the lists give nothing;
  // .github/README.md is a page; 01-intro.md and guides/intro.md, of one name
  // in two folders, are both kept, named by their paths.
  EXPECT_EQ(sorted_keys(c.pages), (std::vector<std::string>{"guides_intro", "intro", "readme", "setupguide"}));
  // Page paths are relative to the collection and keep the name on disk, while the key is the
  // reduced name: 01-intro.md becomes intro, without its number prefix and extension.
  EXPECT_EQ(c.pages.at("intro").path, "01-intro.md");
  EXPECT_EQ(c.pages.at("guides_intro").path, "guides/intro.md");
  EXPECT_EQ(c.pages.at("guides_intro").name, "guides_intro");
  EXPECT_EQ(c.pages.at("guides_intro").title, "Intro again");
  EXPECT_EQ(c.pages.at("readme").path, ".github/README.md");
  EXPECT_EQ(c.pages.at("intro").collection, "my_docs");
  EXPECT_EQ(c.pages.at("intro").collection_path, c.path);
  EXPECT_TRUE(c.issues.empty());

  const Page& setup = c.pages.at("setupguide");
  // The space disappears from the key, giving setupguide, whereas a hyphen becomes an underscore,
  // as Getting-Started.md shows in the next test.
  EXPECT_EQ(setup.path, "guides/Setup Guide.md");
  EXPECT_EQ(setup.title, "Setup Guide");
  ASSERT_EQ(setup.links.size(), 2u);
  EXPECT_EQ(setup.links[0].collection, "other_docs");
  EXPECT_EQ(setup.links[0].line, 4u);
  EXPECT_EQ(setup.links[1].link_kind, LinkKind::External);
  ASSERT_TRUE(setup.summary.has_value());
  // rfind with position 0 can only match at the start, so this is a prefix test that leaves the
  // rest of the summary open.
  EXPECT_EQ(setup.summary->rfind("Install [Other]", 0), 0u);

  // The images map holds other files as well, told apart by kind. Its keys are lower-cased file
  // names, while path keeps the case found on disk, as with images/Logo.PNG under logo.png.
  EXPECT_EQ(sorted_keys(c.images), (std::vector<std::string>{"logo.png", "notes.txt", "read.acl"}));
  EXPECT_EQ(c.images.at("logo.png").kind, FileKind::ImageFile);
  EXPECT_EQ(c.images.at("logo.png").path, "images/Logo.PNG");
  EXPECT_EQ(c.images.at("notes.txt").kind, FileKind::OtherFile);
  EXPECT_EQ(c.images.at("read.acl").path, "READ.ACL");

  EXPECT_TRUE(c.processed);
  EXPECT_EQ(c.metadata.at("owner"), "docs team");  // a repeated key keeps its later value
}

// Pages of one name in different folders are all kept, named by their
// paths; pages of one name in one folder stay one page, the later file
// replacing the earlier with an issue.
TEST(ScanCollectionDir, PagesOfOneNameInSeveralFolders) {
  struct Case {
    std::vector<std::string> files;
    std::map<std::string, std::string> pages;  // name to path
    // Zero in each row below, since no folder there holds two pages of one name; the clash inside
    // one folder is checked after the loop.
    std::size_t duplicate_issues;
  };
  const Case cases[] = {
      {{"api/index.md", "guide/index.md"}, {{"api_index", "api/index.md"}, {"guide_index", "guide/index.md"}}, 0},
      {{"index.md", "api/index.md", "guide/Index.md", "intro.md"},
       {{"index", "index.md"}, {"api_index", "api/index.md"}, {"guide_index", "guide/Index.md"}, {"intro", "intro.md"}},
       0},
      {{"a/b/setup.md", "a/setup.md"}, {{"a_b_setup", "a/b/setup.md"}, {"a_setup", "a/setup.md"}}, 0},
      {{"guide/Getting-Started.md"}, {{"getting_started", "guide/Getting-Started.md"}}, 0},
  };
  // A folder prefix appears only when a name is shared. The lone guide/Getting-Started.md stays
  // getting_started, while a/b/setup.md and a/setup.md become a_b_setup and a_setup. A page at the
  // root has no folder to add, so index.md keeps index even beside api/index.md.
  for (const auto& c : cases) {
    TempDir dir;
    dir.write(".collection", "name: docs\n");
    for (const auto& f : c.files) dir.write(f, "# " + f + "\n\nText of " + f + ".\n");
    auto r = scan_collection_dir(dir.path());
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    std::map<std::string, std::string> pages;
    for (const auto& [name, page] : r->pages) {
      // The map key and the page's own name must agree, so the renaming of shared names has to
      // change both.
      EXPECT_EQ(page.name, name);
      pages[name] = page.path.string();
    }
    EXPECT_EQ(pages, c.pages) << c.files.front();
    EXPECT_EQ(r->issues.size(), c.duplicate_issues) << c.files.front();
  }
  // One folder: the same page.
  TempDir dir;
  dir.write(".collection", "name: docs\n");
  // Setup.md and 01-setup.md both reduce to setup, so they clash within guide/. The page in api/
  // shares the name from another folder, which is why the survivor is called guide_setup and not
  // setup.
  dir.write("guide/Setup.md", "# A\n");
  dir.write("guide/01-setup.md", "# B\n");
  dir.write("api/setup.md", "# C\n");
  auto r = scan_collection_dir(dir.path());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(sorted_keys(r->pages), (std::vector<std::string>{"api_setup", "guide_setup"}));
  ASSERT_EQ(r->issues.size(), 1u);
  EXPECT_EQ(r->issues[0].kind, kIssueDuplicatePage);
}

// The key must be written "name" in lower case, though spaces around it are allowed, and the first
// such line wins. "Name: x" does not count and a value that is not UTF-8 is not used, so both fall
// back to the directory's name. Either source is normalised: My-Docs gives my_docs, Foo Bar gives
// foobar, and 02-Guides gives guides.
TEST(ScanCollectionDir, NameFromMarker) {
  struct Case {
    const char* dir;
    const char* marker;
    const char* name;
  };
  const Case cases[] = {
      {"a", "title: X\nname: My-Docs\n", "my_docs"},
      {"b", "  name:  Foo Bar \n", "foobar"},
      {"Dir-Name", "Name: x\n", "dir_name"},
      {"02-Guides", "", "guides"},
      {"c", "name:\n", ""},
      {"d", "x\nname: first\nname: second\n", "first"},
      {"Bad-Utf8", "name: \xff\n", "bad_utf8"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    tmp.write(std::string(c.dir) + "/.collection", c.marker);
    auto r = scan_collection_dir(tmp / c.dir);
    ASSERT_TRUE(r.ok()) << c.dir;
    EXPECT_EQ(r->name, c.name) << c.dir;
  }
}

TEST(ScanCollectionDir, Failures) {
  TempDir tmp;
  // The directory exists but has no .collection file, which is a different error from the
  // directory being absent.
  fs::create_directories(tmp / "plain");
  auto none = scan_collection_dir(tmp / "plain");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, DocTreeError::Kind::CollectionNotFound);
  EXPECT_EQ(none.error().to_string(), "Collection not found: " + (tmp / "plain").string());

  auto missing = scan_collection_dir(tmp / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, DocTreeError::Kind::Io);
  // Only the beginning is compared, which leaves the rest of the system's error text free to vary.
  EXPECT_EQ(missing.error().to_string().rfind("IO error: No such file", 0), 0u);

  tmp.write("acl/.collection", "");
  // The byte 0xFF never occurs in UTF-8. The valid first line does not rescue the list: a damaged
  // access list fails the whole scan instead of being taken in part, unlike a damaged page, which
  // is only an issue.
  tmp.write("acl/write.acl", "ok\n\xff\n");
  auto acl = scan_collection_dir(tmp / "acl");
  ASSERT_FALSE(acl.ok());
  EXPECT_EQ(acl.error().kind, DocTreeError::Kind::Io);
}

TEST(ScanCollectionDir, UnreadablePageIsAnIssue) {
  TempDir tmp;
  tmp.write("c/.collection", "name: c\n");
  tmp.write("c/bad.md", "# Title\n\xff\xfe\n");
  tmp.write("c/good.md", "# Good\n");
  auto r = scan_collection_dir(tmp / "c");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->issues.size(), 1u);
  EXPECT_EQ(r->issues[0].kind, kIssueUnreadablePage);
  // The location is the collection's name and the page's name joined by a colon, not a file path.
  EXPECT_EQ(r->issues[0].location, "c:bad");
  EXPECT_EQ(r->issues[0].message, "IO error: stream did not contain valid UTF-8");
  EXPECT_FALSE(r->issues[0].detail.has_value());
  // The unreadable page stays listed, only without a title, so its entry can still be looked up by
  // name.
  ASSERT_EQ(r->pages.count("bad"), 1u);
  EXPECT_FALSE(r->pages.at("bad").title.has_value());
  EXPECT_EQ(r->pages.at("good").title, "Good");
}

// Only the JSON boolean true sets processed; the string "true" is kept as metadata but does not
// count. An array, text that is not JSON, and an object with trailing text all leave an empty
// object rather than failing the scan, so callers can rely on metadata being an object.
TEST(ScanCollectionDir, MetadataVariants) {
  struct Case {
    const char* json;
    bool processed;
    bool empty;
  };
  const Case cases[] = {
      {"{\"processed\": true}", true, false},
      {"  {\"processed\": \"true\"}\n", false, false},
      {"{\"processed\": false, \"x\": 1}", false, false},
      {"[1]", false, true},
      {"not json", false, true},
      {"{\"a\": 1} trailing", false, true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    tmp.write("c/.collection", "");
    tmp.write("c/.metadata.json", c.json);
    auto r = scan_collection_dir(tmp / "c");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->processed, c.processed) << c.json;
    EXPECT_EQ(r->metadata.empty(), c.empty) << c.json;
    EXPECT_TRUE(r->metadata.is_object()) << c.json;
  }
}

TEST(ReadRepositoryUrl, ConfigForms) {
  struct Case {
    const char* config;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"[remote \"origin\"]\n\turl = git@host.example:owner/repo.git\n", "https://host.example/owner/repo"},
      {"  url = https://h/o/r.git.git  \n", "https://h/o/r"},
      {"url = https://user:t0ken@h/o/r.git\n", "https://***@h/o/r"},
      {"url = https://alice:pa#ss/x?y@h/o/r.git\n", "https://***@h/o/r"},
      {"url = first\nurl = second\n", "first"},
      {"url=nospace\n", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    tmp.write("c/.collection", "");
    tmp.write("c/.git/config", c.config);
    auto r = scan_collection_dir(tmp / "c");
    ASSERT_TRUE(r.ok());
    // With no URL in the collection's own .git the search goes on upward;
    // the temporary directory has no .git above it.
    if (c.url) {
      EXPECT_EQ(r->repository_url, c.url) << c.config;
    } else if (r->repository_url) {
      // A URL found further up is accepted, whatever it is; the check only rules out that the line
      // without spaces was parsed.
      EXPECT_NE(*r->repository_url, "nospace");
    }
  }
}

TEST(ReadRepositoryUrl, SearchesAncestors) {
  TempDir tmp;
  tmp.write("repo/.git/config", "url = https://h/o/outer.git\n");
  tmp.write("repo/docs/c/.collection", "");
  tmp.write("repo/docs/c/.git/config", "[core]\n");  // own .git without url: go on
  // docs has no .git and is passed over, so the search reaches repo, whose URL loses its .git
  // ending.
  EXPECT_EQ(read_repository_url(tmp / "repo/docs/c"), "https://h/o/outer");

  // The first ancestor holding .git ends the search, URL or not.
  tmp.write("top/.git/config", "url = https://h/o/top.git\n");
  // The same config without a URL has a different effect here: in the collection's own directory
  // it lets the search continue, but in the ancestor mid it stops it before top is reached.
  tmp.write("top/mid/.git/config", "[core]\n");
  tmp.write("top/mid/c/.collection", "");
  EXPECT_EQ(read_repository_url(tmp / "top/mid/c"), std::nullopt);
}

TEST(ScanCollectionDir, WalkStaysInsideTheCollection) {
  TempDir tmp;
  tmp.write("outside/secret.md", "# Secret\n");
  tmp.write("outside/id_rsa.pem", "key");
  tmp.write("c/.collection", "name: c\n");
  tmp.write("c/real/page.md", "# Page\n");
  fs::create_directory_symlink(tmp / "outside", tmp / "c/ext_dir");
  fs::create_symlink(tmp / "outside/secret.md", tmp / "c/leak.md");
  // A relative target is resolved from the directory that holds the link, so from c/real this
  // climbs two levels and lands in outside, beyond the collection.
  fs::create_symlink("../../outside/id_rsa.pem", tmp / "c/real/key.pem");
  // By name, alias sorts before real. walk_directory queues links to directories until the real
  // tree is finished, and by then this directory is already marked as visited, so the page is
  // found under real/ and not under alias/.
  fs::create_directory_symlink(tmp / "c/real", tmp / "c/alias");  // inside: followed
  // This resolves to c itself, which Walker::run marks as visited before it reads the first entry.
  fs::create_directory_symlink("..", tmp / "c/real/loop");        // loop: skipped
  fs::create_symlink(tmp / "nowhere", tmp / "c/dangling.md");
  auto r = scan_collection_dir(tmp / "c");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(sorted_keys(r->pages), (std::vector<std::string>{"page"}));
  EXPECT_TRUE(r->images.empty());
  // alias is real seen again: walked once, under its own path.
  EXPECT_EQ(r->pages.at("page").path, "real/page.md");
  EXPECT_TRUE(r->issues.empty());
}

TEST(ScanCollectionDir, DeepTreeIsRefusedBelowTheLimit) {
  TempDir tmp;
  tmp.write("c/.collection", "name: c\n");
  tmp.write("c/top.md", "# Top\n");
  // A path with 5000 components of "/d" takes 10000 bytes, more than the usual Linux limit of 4096
  // for one path, so the bottom cannot be named in a single call. Hence the helpers to build and
  // remove the chain.
  ASSERT_TRUE(testing::make_deep_chain(tmp / "c", 5000));
  auto r = scan_collection_dir(tmp / "c");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(sorted_keys(r->pages), (std::vector<std::string>{"top"}));
  // One issue, not one per level: a refused directory is not entered, so nothing below it is seen.
  ASSERT_EQ(r->issues.size(), 1u);
  EXPECT_EQ(r->issues[0].kind, kIssueTooDeep);
  EXPECT_EQ(r->issues[0].location, "c");
  std::string deepest = "d";
  // Starts with one component and adds kMaxWalkDepth more, giving the first directory past the
  // limit. With a limit of 2 that would be d/d/d, whose depth of 3 is the first that descend
  // refuses.
  for (std::size_t i = 1; i <= kMaxWalkDepth; ++i) deepest += "/d";
  EXPECT_EQ(r->issues[0].detail, deepest);
  EXPECT_TRUE(testing::remove_deep_chain(tmp / "c"));
}

// Each directory of the chain holds its next one and two links to it: every
// extra way into a directory multiplied the walk before.
TEST(ScanCollectionDir, LinkedDirectoriesAreWalkedOnce) {
  TempDir tmp;
  tmp.write("c/.collection", "name: c\n");
  fs::path dir = tmp / "c";
  std::string relative;
  for (int i = 0; i < 10; ++i) {
    const std::string next = "d" + std::to_string(i);
    fs::create_directory(dir / next);
    // The collection's root gets no links, so d1 to d9 are the nine directories with three ways
    // in. Following each way separately would reach the bottom by 3^9 = 19683 paths.
    if (i > 0) {
      fs::create_directory_symlink(next, dir / "x");
      fs::create_directory_symlink(next, dir / "y");
    }
    dir /= next;
    relative += next + "/";
  }
  tmp.write("c/" + relative + "page.md", "# Bottom\n");
  auto r = scan_collection_dir(tmp / "c");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(sorted_keys(r->pages), (std::vector<std::string>{"page"}));
  // The path runs through the real names d0/d1/ and so on, never through x or y, because links to
  // directories wait until the real tree is done.
  EXPECT_EQ(r->pages.at("page").path, relative + "page.md");
  EXPECT_TRUE(r->issues.empty()) << r->issues.size();
}

// The files that describe a collection come from the tree too: a link out of
// the collection, a FIFO, a device or an oversized file is taken as absent,
// with an issue, and never hangs or ends the scan.
TEST(ScanCollectionDir, HostileCollectionFilesAreIgnored) {
  // One byte over the limit, the smallest size that must be refused.
  const std::size_t big = kMaxCollectionFileBytes + 1;
  const auto padded = [big](std::string text) {
    // The padding follows the valid text and consists of spaces, which JSON allows at the end. If
    // the file were read after all, its leaked values would show up in the checks below.
    text.resize(big, ' ');
    return text;
  };
  const char* files[] = {".collection", "read.acl", "write.acl", ".metadata.json", ".git/config"};
  // What each file would give if it were read.
  const auto leak = [](std::string_view file) -> std::string {
    if (file == ".metadata.json") return "{\"processed\": true, \"owner\": \"leaked\"}";
    if (file == ".git/config") return "url = https://h/o/leaked\n";
    if (file == ".collection") return "name: leaked\n";
    return "root\ndaemon\n";
  };
  enum class Form { LinkOut, Fifo, DevZero, Oversized, GitDirLinkOut };
  const Form forms[] = {Form::LinkOut, Form::Fifo, Form::DevZero, Form::Oversized, Form::GitDirLinkOut};
  for (const char* file : files) {
    for (const Form form : forms) {
      // Only .git/config lies in a subdirectory that can itself be replaced by a link.
      if (form == Form::GitDirLinkOut && std::string_view(file) != ".git/config") continue;
      TempDir tmp;
      const std::string label = std::string(file) + " form " + std::to_string(static_cast<int>(form));
      // The marker makes dir-name a collection. When .collection is the file under test it must
      // not exist yet, since the link or FIFO is created at that very path.
      if (std::string_view(file) != ".collection") tmp.write("dir-name/.collection", "");
      tmp.write("dir-name/page.md", "# Page\n");
      tmp.write("outside/" + std::string(file), leak(file));
      const fs::path target = tmp / "dir-name" / file;
      fs::create_directories(target.parent_path());
      switch (form) {
        case Form::LinkOut: fs::create_symlink(tmp / "outside" / file, target); break;
        case Form::Fifo: ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); break;
        // The device never reports an end of file, so reading it without a bound would not finish.
        case Form::DevZero: fs::create_symlink("/dev/zero", target); break;
        case Form::Oversized: tmp.write("dir-name/" + std::string(file), padded(leak(file))); break;
        case Form::GitDirLinkOut:
          // remove deletes a directory only if it is empty; .git was created just above and holds
          // nothing yet. The name has to be free before the link can take its place.
          fs::remove(target.parent_path());
          fs::create_directory_symlink(tmp / "outside/.git", target.parent_path());
          break;
      }
      auto r = scan_collection_dir(tmp / "dir-name");
      ASSERT_TRUE(r.ok()) << label << ": " << r.error().to_string();
      // The name comes from the directory, not from the marker's "leaked". An ignored .collection
      // still marks the directory as a collection, so the scan succeeds in that case too.
      EXPECT_EQ(r->name, "dir_name") << label;
      EXPECT_TRUE(r->read_acl.empty() && r->write_acl.empty()) << label;
      EXPECT_TRUE(r->metadata.empty()) << label;
      EXPECT_FALSE(r->processed) << label;
      // A URL from a repository further up would be legitimate, so only the leaked one is ruled
      // out.
      if (r->repository_url) {
        EXPECT_EQ(r->repository_url->find("leaked"), std::string::npos) << label;
      }
      EXPECT_EQ(r->pages.count("page"), 1u) << label;
      ASSERT_EQ(r->issues.size(), 1u) << label;
      EXPECT_EQ(r->issues[0].kind, kIssueIgnoredFile) << label;
      EXPECT_EQ(r->issues[0].location, "dir_name") << label;
      // The detail names the file's place inside the collection, not the target of a link.
      EXPECT_EQ(r->issues[0].detail, (tmp / "dir-name" / file).string()) << label;
    }
  }

  // A link that stays inside the collection is read like the file itself.
  TempDir tmp;
  tmp.write("c/.collection", "");
  tmp.write("c/lists/readers", "Alice\n");
  fs::create_symlink("lists/readers", tmp / "c/read.acl");
  auto r = scan_collection_dir(tmp / "c");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->read_acl, std::vector<std::string>{"alice"});
  EXPECT_TRUE(r->issues.empty());
}

TEST(ScanCollectionDir, OversizedPageIsSkippedWithAnIssue) {
  TempDir tmp;
  tmp.write("c/.collection", "name: c\n");
  tmp.write("c/fine.md", "# Fine\n");
  {
    // Sparse: takes no room on disk, reads as zero bytes.
    std::ofstream(tmp / "c/huge.md");
    // The stream above is a temporary that closes at the end of its statement, leaving an empty
    // file for resize_file, which needs an existing one.
    fs::resize_file(tmp / "c/huge.md", kMaxPageBytes + 1);
  }
  auto r = scan_collection_dir(tmp / "c");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->issues.size(), 1u);
  EXPECT_EQ(r->issues[0].kind, kIssueUnreadablePage);
  EXPECT_EQ(r->issues[0].location, "c:huge");
  EXPECT_EQ(r->issues[0].message, "IO error: File too large (os error 27)");
  EXPECT_EQ(r->pages.at("fine").title, "Fine");
}

TEST(ScanCollectionDir, SpecialFilesAreNeitherPagesNorFiles) {
  TempDir tmp;
  tmp.write("c/.collection", "");
  tmp.write("c/page.md", "# Page\n");
  // Opening a FIFO for reading blocks until a writer comes: it must never be
  // taken for a page, however the listing reports it.
  ASSERT_EQ(::mkfifo((tmp / "c/pipe.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((tmp / "c/sub.txt").c_str(), 0600), 0);
  // The link stays within the collection, so confinement does not stop it; the type of its target
  // has to keep it out, despite the .md ending.
  fs::create_symlink(tmp / "c/pipe.md", tmp / "c/link.md");
  auto r = scan_collection_dir(tmp / "c");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(sorted_keys(r->pages), (std::vector<std::string>{"page"}));
  EXPECT_TRUE(r->images.empty());
  EXPECT_TRUE(r->issues.empty());
}

TEST(ScanCollectionDir, DeterministicOrder) {
  TempDir tmp;
  tmp.write("c/.collection", "");
  // intro occurs in three folders and twice in z/, and b occurs at the root and in x/y/, so both
  // shared names and a real clash are covered. Entries are walked in byte order, which puts
  // z/01-intro.md before z/Intro.md whatever order the file system lists them in.
  for (const char* p : {"z/Intro.md", "a/intro.md", "m/INTRO.mdx", "b.md", "x/y/b.md", "z/01-intro.md"}) {
    tmp.write(std::string("c/") + p, "x");
  }
  auto first = scan_collection_dir(tmp / "c");
  auto second = scan_collection_dir(tmp / "c");
  ASSERT_TRUE(first.ok() && second.ok());
  // Names of several folders are named by their paths, whatever the walk
  // met first; within z/, the later file replaces the earlier.
  EXPECT_EQ(sorted_keys(first->pages), (std::vector<std::string>{"a_intro", "b", "m_intro", "x_y_b", "z_intro"}));
  for (const auto& [name, page] : first->pages) EXPECT_EQ(second->pages.at(name).path, page.path) << name;
  EXPECT_EQ(first->pages.at("b").path, "b.md");
  EXPECT_EQ(first->pages.at("x_y_b").path, "x/y/b.md");
  ASSERT_EQ(first->issues.size(), 1u);
  // The detail of the clash must be the same in both runs, so the choice between the two files in
  // z/ is repeatable.
  EXPECT_EQ(first->issues[0].detail, second->issues[0].detail);
}

TEST(DocTree, AddCollectionReplacesByName) {
  TempDir tmp;
  tmp.write("one/.collection", "name: Same\n");
  tmp.write("one/a.md", "x");
  tmp.write("two/.collection", "name: same\n");
  tmp.write("two/b.md", "x");
  // code_root is stored as given; the tilde is not expanded.
  DocTree tree = doctree_new("processing", DocTreeConfig{"~/orvo/code", false});
  EXPECT_EQ(tree.name, "processing");
  EXPECT_EQ(tree.config.code_root, "~/orvo/code");
  ASSERT_TRUE(doctree_add_collection(tree, tmp / "one").ok());
  auto second = doctree_add_collection(tree, tmp / "two");
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(tree.collections.size(), 1u);
  EXPECT_EQ((*second)->pages.count("b"), 1u);
  // The result points at the entry inside the tree, not at a copy, so it depends on that entry
  // staying in the map.
  EXPECT_EQ(&tree.collections.at("same"), *second);

  auto failed = doctree_add_collection(tree, tmp / "missing");
  ASSERT_FALSE(failed.ok());
  // A failed scan must leave the tree as it was, with the earlier collection and its pages intact.
  ASSERT_EQ(tree.collections.size(), 1u);
  EXPECT_EQ(tree.collections.at("same").pages.count("b"), 1u);
}

TEST(DocTree, GroupsFromTheGroupsCollection) {
  DocTree tree = doctree_new("t", {});
  doctree_load_groups(tree);
  EXPECT_TRUE(tree.groups.empty());

  ASSERT_TRUE(doctree_add_collection(tree, kTestdata / "docs").ok());
  doctree_load_groups(tree);
  EXPECT_TRUE(tree.groups.empty());  // team.group outside "groups" is no group

  auto groups = doctree_add_collection(tree, kTestdata / "groups");
  ASSERT_TRUE(groups.ok());
  EXPECT_EQ(sorted_keys((*groups)->images), std::vector<std::string>{});  // x.GROUP is not a file entry
  // Groups are checked after a fresh load each time, because the load has to follow the adding of
  // the collection it reads from.
  doctree_load_groups(tree);
  EXPECT_EQ(sorted_keys(tree.groups), (std::vector<std::string>{"admins", "sub"}));
  EXPECT_EQ(tree.groups.at("admins").members, (std::vector<std::string>{"alice", "bob"}));
}

TEST(ParseGroupFile, Errors) {
  TempDir tmp;
  auto missing = parse_group_file(tmp / "nope.group");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, DocTreeError::Kind::Io);
  // No file of this name is created, yet the error is a parse error and not an IO error: the name
  // is checked before the file is opened.
  auto bad = parse_group_file(tmp / "\xff.group");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "Parse error: Invalid group filename");
  // The bytes C3 9C are a capital U with umlaut and become C3 BC, so members are lower-cased
  // beyond ASCII. The extension is matched without regard to case, and the group's name is
  // lower-cased as well.
  tmp.write("Team.Group", "\xC3\x9C" "la\n");
  auto ok = parse_group_file(tmp / "Team.Group");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->name, "team");
  EXPECT_EQ(ok->members, std::vector<std::string>{"\xC3\xBCla"});
}

TEST(DocTreeError, Displays) {
  struct Case {
    DocTreeError::Kind kind;
    const char* display;
  };
  const Case cases[] = {
      {DocTreeError::Kind::Io, "IO error: x"},
      {DocTreeError::Kind::CollectionNotFound, "Collection not found: x"},
      {DocTreeError::Kind::PageNotFound, "Page not found: x"},
      {DocTreeError::Kind::FileNotFound, "File not found: x"},
      {DocTreeError::Kind::ImageNotFound, "Image not found: x"},
      {DocTreeError::Kind::DocTreeNotFound, "DocTree not found: x"},
      {DocTreeError::Kind::InvalidKeyFormat, "Invalid key format: x"},
      {DocTreeError::Kind::CircularInclude, "Circular include detected: x"},
      {DocTreeError::Kind::GroupNotFound, "Group not found: x"},
      {DocTreeError::Kind::AccessDenied, "Access denied: x"},
      {DocTreeError::Kind::Parse, "Parse error: x"},
      {DocTreeError::Kind::Export, "Export error: x"},
      {DocTreeError::Kind::Json, "JSON error: x"},
      {DocTreeError::Kind::Git, "Git error: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(doctree_error_display(DocTreeError{c.kind, "x"}), c.display);
  // Git is the last of the fourteen kinds in the table, counted from 0. Inserting or removing a
  // kind before it shifts the value and fails here, a reminder to update the table.
  EXPECT_EQ(static_cast<int>(DocTreeError::Kind::Git), 13);
}

}  // namespace
}  // namespace orvo::library
