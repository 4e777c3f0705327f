// The page versions that search results may come from: for every exported
// book of the book list, the content hash of each of its pages as the book
// folder holds it now.
//
// The embedder keeps a document until it is replaced, and a page whose text
// changed may make fewer pairs than before, so the index can hold documents
// of text that is no longer there. Each document carries the hash of the
// page version it was made from; a hit is current when its page is still in
// its book and that hash is the page's hash now.
//
// Thread safety: current_pages may be called from any thread; the table it
// answers is immutable and shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "library/books/book_list.hpp"
#include "library/vectorsdk/vector_store.hpp"

namespace orvo::library {

class CurrentPages {
 public:
  // A page of a book as the book holds it now, as its readers see it.
  struct Page {
    std::optional<std::string> hash;  // none when its file cannot be read
    std::string title;                // the page's title, else the stem of its name
    std::uint64_t page_number = 0;    // its place in its book
  };

  // What a search hit is judged to be.
  struct Verdict {
    bool current = false;
    const Page* page = nullptr;  // the hit's page, when it is found in its book
  };

  // Built from the books of `list`, reading their book.json and page files.
  static std::shared_ptr<const CurrentPages> build(const BookList& list);

  // Not current: a document of a book that is not in the list (deleted, or
  // of a library that is gone), of a page gone from its book, or whose
  // content hash is not the page's current one. A document without a hash
  // of a listed book is current; its page is given when the book has it.
  Verdict judge(std::string_view library, const SearchQa& qa) const;
  bool is_current(std::string_view library, const SearchQa& qa) const { return judge(library, qa).current; }

 private:
  static std::string book_key(std::string_view library, std::string_view book);
  // Library and book to page name to the pages of that name (a name may
  // repeat within a book).
  std::unordered_map<std::string, std::unordered_map<std::string, std::vector<Page>>> books_;
};

// The table of the book list as it stands, built once per book-list version.
std::shared_ptr<const CurrentPages> current_pages();

}  // namespace orvo::library
