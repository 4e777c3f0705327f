/*
 * Exercises printing at two levels. Plain tests feed literal addresses, paths and browser
 * candidates to the helper functions and need no browser. The PagePdf fixture drives a real
 * browser from Markdown or HTML to a finished PDF, then inspects the PDF's text and page facts,
 * the output folder or the browser process. Those fixture tests are skipped where no browser is
 * found, so a passing run there proves nothing about printing.
 */
#include "library/pdf/page_pdf.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/fs/atomic_write.hpp"
#include "core/process/run.hpp"
#include "library/pdf/pdf_test_support.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;

TEST(PrintMayLoad, OnlyDataAndPublicHttps) {
  // The one file: address the page may load is its own; the table below also tries a sibling in
  // the same folder, which must be refused.
  const std::string doc = "file:///tmp/.tmpabc/document.html";
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {doc, true},
      {"data:image/png;base64,AA", true},
      {"https://93.184.215.14/x.png", true},
      {"file:///etc/passwd", false},
      {"file:///tmp/.tmpabc/other.html", false},
      {"http://93.184.215.14/x.png", false},
      {"https://127.0.0.1/x.png", false},
      {"https://user@127.0.0.1:8443/x", false},
      {"https://10.1.2.3/x", false},
      {"https://172.20.0.1/x", false},
      {"https://192.168.1.1/x", false},
      {"https://169.254.169.254/latest", false},
      {"https://100.64.0.1/x", false},
      {"https://0.0.0.0/x", false},
      {"https://[::1]/x", false},
      {"https://[fd00::1]/x", false},
      {"https://[fe80::1]/x", false},
      {"https://[::ffff:127.0.0.1]/x", false},
      {"https://[2606:4700::1]/x", true},
      {"https://localhost/x", false},
      {"https://a.localhost/x", false},
      {"ftp://93.184.215.14/x", false},
      {"https:///x", false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
  // address names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(print_may_load(c.url, doc), c.allowed) << c.url;
}

TEST(FileUrl, PercentEncodesAllButUnreservedAndSlash) {
  // Left unescaped, "#" would start a fragment and cut the path short, and "%" would be taken for
  // the start of an escape.
  EXPECT_EQ(file_url("/tmp/a b/#x%.html"), "file:///tmp/a%20b/%23x%25.html");
  // Encoding works on bytes, not characters: the two UTF-8 bytes C3 A9 become two escapes with
  // upper-case digits.
  EXPECT_EQ(file_url("/t/\xc3\xa9-_.~"), "file:///t/%C3%A9-_.~");
}

TEST(LocateChrome, ChromePathFirstAndNoInstallWithoutABrowser) {
  // This program exits with success whatever its arguments, so it passes the "--version" probe
  // without a real browser.
  const ScopedEnv chrome_path("CHROME_PATH", "/bin/true");
  EXPECT_EQ(locate_chrome().value(), fs::path("/bin/true"));
  // When no candidate answers, the "not installed" advice comes back and
  // nothing is run to install.
  const ScopedEnv bad("CHROME_PATH", "/nonexistent/chrome");
  // One candidate is an absolute path and the other a bare name, so both ways of naming a browser
  // have to fail.
  auto r = locate_chrome({"/nonexistent/chromium", "orvo-no-such-browser"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Chrome not available: Chrome or Chromium is not installed. Please install Google Chrome or Chromium:\n"
            "- Ubuntu/Debian: sudo apt install chromium-browser\n"
            "- macOS: brew install --cask google-chrome\n"
            "- Or download from: https://www.google.com/chrome/");
}

class PagePdf : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here returns before dir_ is set, and TearDown still runs; its empty check covers
    // that case.
    if (!locate_chrome().ok()) GTEST_SKIP() << "no browser installed";
    dir_ = make_test_dir("page-pdf");
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(PagePdf, TwoPageDocumentPrintsA4WithItsText) {
  const fs::path out = dir_ / "page.pdf";
  PagePdfOptions options{out.string(), std::nullopt, std::string("Ann Author"), std::string("Field Guide")};
  const std::string md =
      "# Getting started\n\nThe first chapter explains setup.\n\n"
      "| key | value |\n|---|---|\n| colour | blue |\n";
  ASSERT_TRUE(generate_page_pdf(md, options).ok());
  const PdfFacts facts = pdf_facts(out);
  // The template breaks after the title page but exempts the first h1 from its own break, so the
  // opening heading adds no third page.
  EXPECT_EQ(facts.pages, 2);  // title page, then the content
  EXPECT_TRUE(facts.a4) << facts.info;
  EXPECT_NE(facts.text.find("Field Guide"), std::string::npos);
  EXPECT_NE(facts.text.find("By Ann Author"), std::string::npos);
  EXPECT_NE(facts.text.find("The first chapter explains setup."), std::string::npos);
  EXPECT_NE(facts.text.find("colour"), std::string::npos);
  // Nothing but the PDF is left in the folder: no temporary name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(PagePdf, FrontMatterIsNotPrinted) {
  const fs::path out = dir_ / "page.pdf";
  PagePdfOptions options{out.string(), std::nullopt, std::nullopt, std::string("Manual")};
  const std::string md =
      "---\ntitle: npm-install\nsection: 1\ndescription: Install a package\n---\n\n"
      "### Synopsis\n\nThis command installs a package.\n";
  ASSERT_TRUE(generate_page_pdf(md, options).ok());
  const PdfFacts facts = pdf_facts(out);
  // The title option is "Manual", so this name can only come from the front matter: its values may
  // be shown, its raw keys may not.
  EXPECT_NE(facts.text.find("npm-install"), std::string::npos) << facts.text;
  EXPECT_NE(facts.text.find("This command installs a package."), std::string::npos) << facts.text;
  for (const char* leaked : {"title:", "section: 1", "description:"}) {
    EXPECT_EQ(facts.text.find(leaked), std::string::npos) << leaked << "\n" << facts.text;
  }
}

// The error comes from writing the file, which also shows that empty Markdown gets that far, and
// the absent folder is not created on the way.
TEST_F(PagePdf, MissingOutputFolderFailsAfterPrintingAndLeavesNothing) {
  const fs::path out = dir_ / "missing" / "page.pdf";
  auto r = generate_page_pdf("", {out.string(), std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, LibError::Kind::PdfGeneration);
  EXPECT_EQ(r.error().to_string(),
            "PDF generation failed: Failed to write PDF file: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(PagePdf, LeavesNothingBehind) {
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  // Pointing TMPDIR at a private folder keeps other processes' files out of the emptiness check;
  // the PDF goes beside that folder, not into it.
  const ScopedEnv tmpdir("TMPDIR", tmp.string());
  auto r = html_to_pdf("<html><body>x</body></html>", dir_ / "x.pdf");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(fs::is_empty(tmp));
  // Timings are kept per thread, so they must be read on the thread that printed.
  const int pid = last_print_timings().browser_pid;
  // Zero is the field's default and would mean no launch was recorded, leaving the next check
  // without a process to test.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_ended(pid));
}

}  // namespace
}  // namespace orvo::library
