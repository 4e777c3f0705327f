#include "library/ops/book_state.hpp"

#include <gtest/gtest.h>

namespace orvo::library::ops {
namespace {

TEST(BookState, RecordHasKeysInByteOrder) {
  ExportedBook book;
  book.title = "Guide";
  book.pages.resize(3);
  book.images = {"a.png", "b.png"};
  EXPECT_EQ(book_state_key(book), "book:Guide");
  EXPECT_EQ(book_state_value(book, "docs", "/r/docs/books/guide", "0123456789abcdef"),
            R"({"content_hash":"0123456789abcdef","export_path":"/r/docs/books/guide","image_count":2,)"
            R"("name":"Guide","namespace":"docs","page_count":3})");
  book.namespace_ = "acme";
  EXPECT_NE(book_state_value(book, "docs", "/d", "h").find(R"("namespace":"acme")"), std::string::npos);
  book.title.clear();
  EXPECT_EQ(book_state_key(book), "book:");
}

TEST(BookState, ReadingRecords) {
  struct Case {
    const char* value;
    bool kept;
    PersistedBookState expected;
  };
  const Case cases[] = {
      {R"({"name":"A","content_hash":"h1","namespace":"ns","page_count":4})", true, {"ns", "h1", 4}},
      {R"({"name":"A","content_hash":"h1"})", true, {"default", "h1", 0}},
      {R"({"name":"A","content_hash":"h1","page_count":-2})", true, {"default", "h1", 0}},
      {R"({"name":"A","content_hash":"h1","page_count":2.5})", true, {"default", "h1", 0}},
      {R"({"name":"A","content_hash":"h1","namespace":7})", true, {"default", "h1", 0}},
      {R"({"name":"","content_hash":"h1"})", false, {}},
      {R"({"name":"A","content_hash":""})", false, {}},
      {R"(["A"])", false, {}},
      {"not json", false, {}},
  };
  for (const auto& c : cases) {
    PersistedBookStates states;
    EXPECT_EQ(read_book_state(c.value, states), c.kept) << c.value;
    if (c.kept) {
      EXPECT_EQ(states.at("A"), c.expected) << c.value;
    } else {
      EXPECT_TRUE(states.empty()) << c.value;
    }
  }
  PersistedBookStates states;
  read_book_state(R"({"name":"A","content_hash":"first"})", states);
  read_book_state(R"({"name":"A","content_hash":"later"})", states);
  EXPECT_EQ(states.at("A").content_hash, "later");
}

}  // namespace
}  // namespace orvo::library::ops
