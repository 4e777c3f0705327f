/*
 * Runs books.pdf against a small exported book of two pages and checks when it prints, when it
 * answers from the cache and which files it leaves behind. The fixture writes the book to disk, a
 * helper passes parameters to the handler, and the tests compare the answer with the PDFs and the
 * .hash file in the cache folder. That state on disk carries over from call to call within a test,
 * so order matters: the first good call builds, and a later one hits or misses by what was edited
 * in between.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fs/atomic_write.hpp"
#include "library/books/exported_book.hpp"
#include "library/pdf/page_pdf.hpp"
#include "server/web/rpc/rpc_test_support.hpp"

namespace orvo::server::rpc {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class BookPdfTest : public RpcFixture {
 protected:
  void SetUp() override {
    auto book = test_book("Guide");
    book.pages = {test_page("one", 1), test_page("two", 2)};
    write_test_book(dir_, "alpha", "guide", book);
    dir_.write("alpha/books/guide/content/one.md", "# One\n\nFirst page.\n");
    dir_.write("alpha/books/guide/content/two.md", "# Two\n\nSecond page.\n");
  }
  // Errors come back as a Value too, with code and message in place of hash and cached, so tests
  // can compare them whole.
  Value pdf(const Value& params) { return call(params, rpc_books_pdf); }
  fs::path cache() const { return dir_.path() / ".pdf_cache"; }
};

TEST_F(BookPdfTest, BuildsOnceThenAnswersFromTheCache) {
  // A sibling book whose name begins the same way keeps its PDF.
  fs::create_directories(cache());
  // After the prefix book_guide_ this name goes on with x_0123456789abcdef, which is not just 16
  // hex digits, so the cleanup for guide must pass it over.
  dir_.write(".pdf_cache/book_guide_x_0123456789abcdef.pdf", "%PDF sibling");

  Value first = pdf(Value{{"name", "guide"}});
  ASSERT_EQ(first["cached"], false) << first.dump();
  const std::string hash = first["hash"];
  // The first 8 bytes of the digest, at two hex digits a byte.
  EXPECT_EQ(hash.size(), 16u);
  EXPECT_EQ(first["path"], (cache() / ("book_guide_" + hash + ".pdf")).string());
  auto bytes = core::read_file(first["path"].get<std::string>());
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value().substr(0, 5), "%PDF-");
  EXPECT_EQ(first["sizeBytes"], bytes.value().size());
  // A later call is a hit only if this stored hash equals the fresh one and the PDF it names
  // exists.
  EXPECT_EQ(core::read_file(cache() / "book_guide.hash").value_or(""), hash);

  // The name may also be given by position, as the first element of a list.
  Value second = pdf(Value::array({"guide"}));
  EXPECT_EQ(second, (Value{{"book", "guide"}, {"cached", true}, {"hash", hash}, {"path", first["path"]},
                           {"sizeBytes", first["sizeBytes"]}}));

  // A changed page is a new PDF; the old one of this book goes, the
  // sibling's stays.
  dir_.write("alpha/books/guide/content/two.md", "# Two\n\nChanged.\n");
  Value third = pdf(Value{{"name", "guide"}});
  EXPECT_EQ(third["cached"], false);
  EXPECT_NE(third["hash"], hash);
  EXPECT_FALSE(fs::exists(first["path"].get<std::string>()));
  EXPECT_TRUE(fs::exists(third["path"].get<std::string>()));
  EXPECT_TRUE(fs::exists(cache() / "book_guide_x_0123456789abcdef.pdf"));

  // A failed rebuild leaves the last good PDF in place.
  fs::remove(dir_ / "alpha/books/guide/content/one.md");
  // With both files gone the hash changes, so the cache cannot answer. Rendering then stops at
  // zero loaded pages, before the printer and before old PDFs are removed.
  fs::remove(dir_ / "alpha/books/guide/content/two.md");
  EXPECT_EQ(pdf(Value{{"name", "guide"}}),
            (Value{{"code", -32000},
                   {"message", "PDF generation failed: Invalid configuration: No pages could be loaded from export"}}));
  EXPECT_TRUE(fs::exists(third["path"].get<std::string>()));
}

TEST_F(BookPdfTest, ConcurrentCallsForOneBookShareOnePrint) {
  if (!library::locate_chrome().ok()) GTEST_SKIP() << "no browser installed";
  constexpr int kCallers = 6;
  // Compared as a difference, so launches by earlier tests in the same process do not count.
  const std::uint64_t before = library::browsers_launched();
  std::latch go(kCallers);
  // Sized before the threads start: each one writes only its own element, so no lock is needed.
  std::vector<Value> answers(kCallers);
  std::vector<std::thread> callers;
  // A print takes over two seconds: every caller asks while it is under way.
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      go.arrive_and_wait();
      answers[i] = pdf(Value{{"name", "guide"}});
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(library::browsers_launched() - before, 1u);
  for (const auto& a : answers) {
    ASSERT_TRUE(a.contains("hash")) << a.dump();
    // The cached flag is not compared, as it depends on whether a caller read the stored hash
    // before or after it was written.
    EXPECT_EQ(a["hash"], answers[0]["hash"]);
    EXPECT_EQ(a["path"], answers[0]["path"]);
    // The handler reports 0 when it cannot read the file's size, so this also shows that the PDF
    // was there.
    EXPECT_GT(a["sizeBytes"].get<std::uint64_t>(), 0u);
  }
}

// Each edit is applied on top of the ones before it. Whatever changes the
// printed book is a rebuild under a new hash; what the print does not show
// keeps the cached file.
TEST_F(BookPdfTest, RebuildsWhenWhatIsPrintedChanges) {
  const fs::path folder = dir_.path() / "alpha/books/guide";
  const auto edit_book = [&](auto change) {
    // Captures by copy, because the returned closure runs after edit_book has returned and its
    // parameter is gone.
    return [=] {
      auto book = library::load_exported_book(folder);
      ASSERT_TRUE(book.ok());
      change(*book);
      ASSERT_TRUE(library::write_book_json(*book).ok());
    };
  };
  struct Case {
    const char* edit;
    std::function<void()> apply;
    bool cached;
  };
  // The order of the rows matters: the theme and custom css edits dereference the style that an
  // earlier row sets. Page numbers can change without a rebuild because the hash and the print
  // both follow book.json order.
  const Case cases[] = {
      {"nothing", [] {}, true},
      {"title", edit_book([](library::ExportedBook& b) { b.title = "Field Guide"; }), false},
      {"author", edit_book([](library::ExportedBook& b) { b.author = "A. Writer"; }), false},
      {"a style, so the light theme",
       edit_book([](library::ExportedBook& b) { b.style = library::ExportedStyle{"dark", {}, {}, {}}; }), false},
      {"theme", edit_book([](library::ExportedBook& b) { b.style->page_size = "A4"; }), false},
      {"custom css", edit_book([](library::ExportedBook& b) { b.style->custom_css = "h1 { color: red; }"; }), false},
      {"table of contents off", edit_book([](library::ExportedBook& b) { b.generate_toc = false; }), false},
      {"table of contents depth", edit_book([](library::ExportedBook& b) { b.toc_depth = 2; }), false},
      {"page order", edit_book([](library::ExportedBook& b) { std::swap(b.pages[0], b.pages[1]); }), false},
      {"page name", edit_book([](library::ExportedBook& b) { b.pages[0].pagename = "second"; }), false},
      {"page text", [&] { dir_.write("alpha/books/guide/content/one.md", "# One\n\nEdited.\n"); }, false},
      {"a page file gone", [&] { fs::remove(folder / "content/one.md"); }, false},
      {"keywords", edit_book([](library::ExportedBook& b) { b.keywords = {"bread"}; }), true},
      {"page numbers only", edit_book([](library::ExportedBook& b) { b.pages[0].page_number = 7; }), true},
  };
  // This first call fills the cache, so the row that edits nothing can be a hit.
  std::set<std::string> hashes{pdf(Value{{"name", "guide"}})["hash"].get<std::string>()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edit);
    c.apply();
    Value got = pdf(Value{{"name", "guide"}});
    ASSERT_TRUE(got.contains("cached")) << got.dump();
    EXPECT_EQ(got["cached"], c.cached);
    const std::string hash = got["hash"];
    // A rebuild must give a hash not seen in any earlier row, and a hit must repeat a known one.
    EXPECT_EQ(hashes.insert(hash).second, !c.cached) << hash;
    EXPECT_EQ(core::read_file(cache() / "book_guide.hash").value_or(""), hash);
    EXPECT_TRUE(fs::exists(cache() / ("book_guide_" + hash + ".pdf")));
  }
}

TEST_F(BookPdfTest, ParamsAndUnknownBooks) {
  const Value missing{{"code", -32602}, {"message", "Invalid params: missing 'name' parameter"}};
  for (const Value& p : {Value(nullptr), Value::object(), Value::array(), Value::array({5})}) {
    EXPECT_EQ(pdf(p), missing) << p.dump();
  }
  // Refused as not being a single path component, before any book is looked up, yet with the same
  // message as an unknown name.
  EXPECT_EQ(pdf(Value{{"name", "../alpha"}}),
            (Value{{"code", 404}, {"message", "Book not found (not exported): ../alpha"}}));
  EXPECT_EQ(pdf(Value{{"name", "nobody"}}), (Value{{"code", 404}, {"message", "Book not found (not exported): nobody"}}));
  EXPECT_FALSE(fs::exists(cache() / "book_nobody.hash"));
}

}  // namespace
}  // namespace orvo::server::rpc
