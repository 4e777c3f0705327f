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
  // Built from the books of `list`, reading their book.json and page files.
  static std::shared_ptr<const CurrentPages> build(const BookList& list);

  // False for a document of a known book whose page is gone from it, or
  // whose content hash is not the page's current one. Hits of books not in
  // the list, and documents without a hash, cannot be judged and pass.
  bool is_current(std::string_view library, const SearchQa& qa) const;

 private:
  static std::string book_key(std::string_view library, std::string_view book);
  // Library and book to page name to the current hashes of the pages of
  // that name (a name may repeat within a book).
  std::unordered_map<std::string, std::unordered_map<std::string, std::vector<std::string>>> books_;
};

// The table of the book list as it stands, built once per book-list version.
std::shared_ptr<const CurrentPages> current_pages();

}  // namespace orvo::library
