// Two pages of one name from different collections, through export, page
// reads, the book PDF and search: each page keeps its own text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/fs/atomic_write.hpp"
#include "core/process/run.hpp"
#include "embedder_sdk/lite_peer_process.hpp"
#include "library/ai/page_metadata.hpp"
#include "library/books/book_list.hpp"
#include "library/pdf/book_export.hpp"
#include "library/pdf/page_pdf.hpp"
#include "library/vectorsdk/search_service.hpp"
#include "server/web/rpc/rpc_test_support.hpp"

namespace orvo::server::rpc {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// One page with a question and answer that fit its text alone, so a mixed-up page shows in the
// reply.
struct SamePage {
  const char* collection;
  const char* text;
  const char* question;
  const char* answer;
};
// The order counts: entry 0 becomes page 1 and entry 1 page 2, which the test checks as i + 1.
const SamePage kPages[] = {
    {"guide", "# Config\n\nThe guide sets the oven to two hundred degrees.\n", "What temperature does the oven use?",
     "Two hundred degrees."},
    {"extras", "# Config\n\nThe extras keep the dough in the fridge overnight.\n", "Where does the dough rest?",
     "In the fridge overnight."},
};

class SameNamePages : public RpcFixture {
 protected:
  // Writes both source pages with their metadata, exports them into one book and then lists it.
  // The fixture's books root is the temporary folder itself, so the book lands in the library
  // "alpha".
  void SetUp() override {
    std::vector<library::ExportPageSource> pages;
    for (const auto& p : kPages) {
      const fs::path coll = dir_ / "collections" / p.collection;
      ASSERT_TRUE(core::write_file_atomic(coll / "config.md", p.text).ok());
      // Pairs made earlier, so indexing needs no provider.
      library::DocumentMetadata m;
      // Hashed from the same text that was just written to config.md, so the pairs belong to the
      // page as it is on disk.
      m.content_hash = library::page_content_hash(p.text);
      m.source_path = "config.md";
      m.generated_at = "1";
      library::topics_map_insert(m.topics, "technology",
                                 library::TopicQA{library::Category::Technology, {{p.question, p.answer, {}, {}}}});
      ASSERT_TRUE(library::save_document_metadata(library::metadata_path_for(coll, "config.md"), m).ok());
      // The page number is worked out before the push: 1 for guide, 2 for extras.
      pages.push_back({p.collection, "config", coll / "config.md", coll, std::nullopt, std::nullopt, pages.size() + 1, {}});
    }
    library::BookDescription description;
    description.title = "Kitchen";
    auto book = library::export_book_folder(description, pages, dir_ / "alpha" / "books" / "kitchen",
                                            {false, false, false, true});
    ASSERT_TRUE(book.ok()) << book.error().to_string();
    // Comes after the export, so that the list is built with the book already in its folder.
    library::rebuild_book_list(app_.libraries_dir);
  }
};

// Printing comes last because it is skipped on a machine without a browser; by then the read and
// search checks have run.
TEST_F(SameNamePages, ExportedReadPrintedAndSearched) {
  // Read: by name the first page, by its path each page.
  const Value by_name = call(Value{{"book", "kitchen"}, {"page", "config"}}, rpc_books_get_page);
  EXPECT_EQ(by_name["content"], kPages[0].text) << by_name.dump();
  // The bare name already leads to the first page, so the second is asked for by its collection
  // and file name.
  const Value second = call(Value{{"book", "kitchen"}, {"page", "extras/config.md"}}, rpc_books_get_page);
  EXPECT_EQ(second["content"], kPages[1].text) << second.dump();
  EXPECT_EQ(second["pageNumber"], 2);

  // Searched: each page's pairs come from its own text.
  embedder_sdk::LitePeerProcess embedder(ORVO_BIN_DIR, dir_ / "e.sock", dir_ / "edata");
  ASSERT_TRUE(embedder.running());
  // The fixture starts with a socket path that has no embedder. The address is replaced before
  // indexing, and call passes the same app_, so indexing and searching use one embedder.
  app_.embedder_url = embedder.url();
  ::testing::internal::CaptureStdout();
  library::index_namespace_books({app_.embedder_url, app_.libraries_dir}, "alpha", {});
  ::testing::internal::GetCapturedStdout();
  for (std::size_t i = 0; i < std::size(kPages); ++i) {
    // With a limit of 1 only the best hit comes back, so a pair stored under the wrong page can't
    // hide behind the right one.
    const Value found = call(Value{{"query", kPages[i].question}, {"library", "alpha"}, {"limit", 1}}, rpc_search_query);
    // Stops here on a wrong count, since the next lines read the first result.
    ASSERT_EQ(found["count"], 1) << found.dump();
    EXPECT_EQ(found["results"][0]["pageNumber"], i + 1) << found.dump();
    EXPECT_EQ(found["results"][0]["answer"], kPages[i].answer) << found.dump();
  }

  // Printed: both texts are in the book's PDF.
  if (!library::locate_chrome().ok()) GTEST_SKIP() << "no browser installed";
  const Value pdf = call(Value{{"name", "kitchen"}}, rpc_books_pdf);
  ASSERT_TRUE(pdf.contains("path")) << pdf.dump();
  // The "-" makes pdftotext write the text to its standard output, where it is read from out.
  auto text = core::run_process({"pdftotext", pdf["path"].get<std::string>(), "-"});
  ASSERT_TRUE(text.ok() && text->success());
  // One phrase from each page, so a failure names the page whose text is missing.
  for (const char* words : {"two hundred degrees", "fridge overnight"}) {
    EXPECT_NE(text->out.find(words), std::string::npos) << words << "\n" << text->out;
  }
}

}  // namespace
}  // namespace orvo::server::rpc
