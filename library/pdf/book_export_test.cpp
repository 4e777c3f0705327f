/*
 * Runs the book export against small real folder trees and checks both the returned book and the
 * files on disk. The fixture builds one collection that mixes what must be copied with what must
 * be skipped, and the tests vary the pages, options and earlier content of the target folder.
 * Where book.json is written, it is mostly loaded back and compared with the returned book, so the
 * two cannot drift apart.
 */
#include "library/pdf/book_export.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/fs/atomic_write.hpp"
#include "library/pdf/pdf_test_support.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so it
// is closed at the end of the statement and the text can be read right after.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(NewExportedBook, DescriptionRules) {
  BookDescription d;
  ExportedBook b = new_exported_book(d, "/x");
  EXPECT_EQ(b.title, "Untitled");
  EXPECT_FALSE(b.subtitle);
  EXPECT_FALSE(b.author);
  EXPECT_FALSE(b.style);
  EXPECT_EQ(b.folder, fs::path("/x"));

  // The editor has role 1 and is passed over; the next creator has role 0, so its empty name wins
  // over "Ann" and the author is set, not absent.
  d.creators = {{"Ed", 1}, {"", 0}, {"Ann", 0}};
  d.font_size = "12pt";
  EXPECT_EQ(new_exported_book(d, "/x").author, std::string());  // first author role, even empty
  EXPECT_FALSE(new_exported_book(d, "/x").style);                // font size alone makes no style

  // A size other than A4 is enough to create a style, and the font size set earlier then comes
  // along with it.
  d.page_size = PageSize::Letter;
  const auto style = new_exported_book(d, "/x").style;
  ASSERT_TRUE(style);
  EXPECT_EQ(*style, (ExportedStyle{"letter", std::nullopt, std::string("12pt"), std::nullopt}));
}

class BookExport : public ::testing::Test {
 protected:
  // Each file stands for one rule: a nested page with metadata at the same nested place, a page
  // without extension, an image in a subfolder, an image beside the pages with an upper-case
  // extension, a text file that is no image, and a symbolic link.
  void SetUp() override {
    dir_ = make_test_dir("export");
    coll_ = dir_ / "guide";
    put(coll_ / "guide" / "intro.mdx", "# Intro\n");
    put(coll_ / "setup", "# Setup\n");
    put(coll_ / ".ai" / "guide" / "intro.toml", "meta = 1\n");
    put(coll_ / ".ai" / "setup.embeddings", "E");
    put(coll_ / "img" / "a.png", "A1");
    put(coll_ / "img" / "sub" / "deep.png", "D");
    put(coll_ / "cover.JPG", "C");
    put(coll_ / "notes.txt", "N");
    put(coll_ / "files" / "sheet.csv", "1,2");
    fs::create_symlink("/etc/hostname", coll_ / "img" / "link.png");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The first source lies in a subfolder, but its `folder` is empty, so it is exported directly
  // below content/. Its metadata is still looked up by the source's place, under .ai/guide/.
  std::vector<ExportPageSource> pages() const {
    return {{"guide", "intro", coll_ / "guide" / "intro.mdx", coll_, std::string("Intro"), std::nullopt, 1, {}},
            {"guide", "setup", coll_ / "setup", coll_, std::nullopt, std::string("Start"), 2, {}}};
  }
  // Directory iteration has no fixed order, so image lists are compared sorted.
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  fs::path dir_, coll_;
};

TEST_F(BookExport, ExportsPagesMetadataImagesAndFilesTwice) {
  const fs::path out = dir_ / "out";
  // The fields are clean, copy_images, copy_files and write_json. With clean off, the second
  // export below meets the files of the first.
  const ExportOptions all{false, true, true, true};
  auto first = export_book_folder({}, pages(), out, all);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(core::read_file(out / "content" / "intro.mdx").value(), "# Intro\n");
  // A source without an extension gets "md".
  EXPECT_EQ(core::read_file(out / "content" / "setup.md").value(), "# Setup\n");
  EXPECT_EQ(core::read_file(out / ".ai" / "intro.toml").value(), "meta = 1\n");
  EXPECT_EQ(core::read_file(out / ".ai" / "setup.embeddings").value(), "E");
  EXPECT_EQ(first->pages[0].relative_path, "intro.mdx");
  EXPECT_EQ(first->pages[1].relative_path, "setup.md");
  // cover.JPG comes from the collection folder itself, where names are matched in lower case;
  // notes.txt there is left out.
  EXPECT_EQ(sorted(first->images), (std::vector<std::string>{"a.png", "cover.JPG"}));
  EXPECT_EQ(first->files, (std::vector<std::string>{"sheet.csv"}));
  EXPECT_FALSE(fs::exists(out / "img" / "link.png"));  // links are not followed
  EXPECT_FALSE(fs::exists(out / "img" / "deep.png"));
  EXPECT_EQ(load_exported_book(out).value().pages, first->pages);

  // A changed image and the same others: all still listed, the change copied.
  put(coll_ / "img" / "a.png", "A2-longer");
  auto second = export_book_folder({}, pages(), out, all);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(sorted(second->images), sorted(first->images));
  EXPECT_EQ(second->files, first->files);
  EXPECT_EQ(core::read_file(out / "img" / "a.png").value(), "A2-longer");
  EXPECT_EQ(load_exported_book(out).value().images, second->images);
}

TEST_F(BookExport, RepeatedPageNamesKeepTheirOwnFiles) {
  const fs::path extras = dir_ / "extras";
  put(coll_ / "config.md", "# Guide config\n");
  put(coll_ / "sub" / "config.md", "# Guide sub config\n");
  put(coll_ / ".ai" / "config.toml", "guide = 1\n");
  put(extras / "config.md", "# Extras config\n");
  put(extras / ".ai" / "config.toml", "extras = 1\n");
  put(dir_ / "odd" / "config.md", "# Odd config\n");
  const std::vector<ExportPageSource> pages = {
      {"guide", "config", coll_ / "config.md", coll_, std::nullopt, std::nullopt, 1, {}},
      {"extras", "config", extras / "config.md", extras, std::nullopt, std::nullopt, 2, {}},
      {"guide", "config", coll_ / "sub" / "config.md", coll_, std::nullopt, std::nullopt, 3, {}},
      {"extras", "config", extras / "config.md", extras, std::nullopt, std::nullopt, 4, {}},
      // A collection name that cannot be a folder name.
      {"a/b", "config", dir_ / "odd" / "config.md", dir_ / "odd", std::nullopt, std::nullopt, 5, {}},
      {"guide", "setup", coll_ / "setup", coll_, std::nullopt, std::nullopt, 6, {}},
  };
  const fs::path out = dir_ / "same";
  auto book = export_book_folder({}, pages, out, {false, false, false, true});
  ASSERT_TRUE(book.ok()) << book.error().to_string();
  struct Expected {
    const char* relative_path;
    const char* text;
  };
  // The first "config" takes config.md and later ones go below their collection's folder. Page 4
  // finds extras/config.md taken and gets the suffix 2. Page 5 has no usable folder name, so it
  // tries config.md, which is taken, and ends at config-2.md.
  const Expected expected[] = {
      {"config.md", "# Guide config\n"},       {"extras/config.md", "# Extras config\n"},
      {"guide/config.md", "# Guide sub config\n"}, {"extras/config-2.md", "# Extras config\n"},
      {"config-2.md", "# Odd config\n"},       {"setup.md", "# Setup\n"},
  };
  ASSERT_EQ(book->pages.size(), std::size(expected));
  for (std::size_t i = 0; i < book->pages.size(); ++i) {
    EXPECT_EQ(book->pages[i].relative_path, expected[i].relative_path) << i;
    EXPECT_EQ(core::read_file(out / "content" / expected[i].relative_path).value_or(""), expected[i].text) << i;
  }
  EXPECT_EQ(load_exported_book(out).value().pages, book->pages);
  // Each page's metadata copy sits at its own place.
  EXPECT_EQ(core::read_file(out / ".ai" / "config.toml").value_or(""), "guide = 1\n");
  EXPECT_EQ(core::read_file(out / ".ai" / "extras" / "config.toml").value_or(""), "extras = 1\n");
}

TEST_F(BookExport, EmptyBookAndCleanAndBadNames) {
  const fs::path out = dir_ / "empty";
  put(out / "stale.txt", "old");
  // With clean on, the old folder is removed first, so stale.txt must go. The three subfolders are
  // made before the page loop and exist even without pages, while .ai is made only when a page has
  // metadata to copy.
  auto r = export_book_folder({}, {}, out, {true, true, true, true});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(fs::exists(out / "stale.txt"));
  for (const char* sub : {"content", "img", "files"}) EXPECT_TRUE(fs::is_directory(out / sub)) << sub;
  EXPECT_FALSE(fs::exists(out / ".ai"));
  const std::string json = core::read_file(out / "book.json").value();
  EXPECT_NE(json.find("\"pages\": []"), std::string::npos) << json;

  auto bad = pages();
  // The name is checked before the page's source is read, so the export stops at the first page
  // with no content written.
  bad[0].pagename = "../escape";
  auto refused = export_book_folder({}, bad, dir_ / "bad", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(fs::exists(dir_ / "escape.mdx"));

  auto missing = pages();
  missing[0].source_path = coll_ / "nope.md";
  auto io = export_book_folder({}, missing, dir_ / "missing", {});
  ASSERT_FALSE(io.ok());
  // The system's error for the absent source must reach the caller with its number and text
  // intact.
  EXPECT_EQ(io.error().to_string(), "IO error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvo::library
