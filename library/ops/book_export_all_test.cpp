#include "library/ops/book_export_all.hpp"

#include <gtest/gtest.h>

#include <string>

#include "library/doctree/test_dir.hpp"

namespace orvo::library::ops {
namespace {

using library::testing::TempDir;

// Lines of `text` that hold `part`.
std::size_t lines_with(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

TEST(ExportAllBooks, BrokenBookFilesAreNamedAndCounted) {
  TempDir dir;
  const auto root = dir / "root";
  dir.write("root/docs/collections/guide/.collection", "name: guide\n");
  dir.write("root/docs/collections/guide/intro.md", "# Intro\n\nText.\n");
  dir.write("root/docs/books/handbook/book.toml", "name = \"handbook\"\n\n[[scan]]\npath = \"" +
                                                      (root / "docs/collections/guide").string() +
                                                      "\"\nnamespace = \"docs\"\n\n[[pages]]\nsrc = \"intro\"\n"
                                                      "collection = \"guide\"\n");
  const auto broken = dir.write("root/docs/books/broken/book.toml", "[[pages]]\nsrc = \n");

  struct Case {
    const char* name;
    bool with_broken;
    std::string count_line;
  };
  const Case cases[] = {
      {"all good", false, "Export complete (1 books) in "},
      {"one broken", true, "Export complete (2 books, 1 failed) in "},
  };
  for (const auto& c : cases) {
    if (!c.with_broken) std::filesystem::rename(broken, dir / "aside.toml");
    if (c.with_broken) std::filesystem::rename(dir / "aside.toml", broken);
    OpsConfig config;
    config.libraries_dir = root;
    config.skip_discover = true;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto exported = export_all_books(config);
    std::string out = ::testing::internal::GetCapturedStdout();
    out += ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(exported.ok()) << c.name;
    EXPECT_NE(out.find(c.count_line), std::string::npos) << c.name << "\n" << out;
    EXPECT_NE(out.find("  Exported 'handbook': 1 pages"), std::string::npos) << c.name << "\n" << out;
    // One line names the broken file, with the reader's description.
    const std::string warning = "Failed to load book '" + broken.string() + "': ";
    EXPECT_EQ(lines_with(out, warning), c.with_broken ? 1u : 0u) << c.name << "\n" << out;
    if (c.with_broken) {
      const auto at = out.find(warning) + warning.size();
      EXPECT_NE(out.substr(at, out.find('\n', at) - at).find_first_not_of(' '), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace orvo::library::ops
