/*
 * Answers MCP tool calls from the exported books on disk and from the vector search.
 * execute_mcp_tool() picks a function by tool name; that function reads its arguments, fetches the
 * data and returns either a JSON value or an error text. Arguments go through string_arg() and
 * limit_arg(), which treat a value of the wrong type as absent. Four tools read book lists and
 * pages, while `search` and `ask` share one search call, and `ask` then passes the hits to a
 * language model. The definitions and the dispatch are tied only by the tool names, so both must
 * change together.
 */
#include "server/web/mcp/mcp_tools.hpp"

#include <map>
#include <optional>

#include "core/fs/atomic_write.hpp"
#include "library/books/book_list.hpp"
#include "library/books/exported_book.hpp"
#include "library/books/page_list.hpp"
#include "library/vectorsdk/search_service.hpp"
#include "server/web/http/ai_summary.hpp"
#include "server/web/rpc/rpc_methods.hpp"

namespace orvo::server {
namespace {

namespace fs = std::filesystem;
using core::Err;
using core::json::Value;

constexpr const char* kBookDescription = "Book directory name (from books_list results)";
constexpr const char* kLibraryFilterDescription = "Filter by library/namespace (e.g. 'lunderos'). Omit to search all.";

Value property(const char* type, const char* description) { return {{"type", type}, {"description", description}}; }

// Unknown properties are declared as not allowed. `required` is left out altogether when no
// parameter is needed, as for books_list, instead of being written as an empty array.
Value schema(Value properties, std::vector<std::string> required) {
  Value s = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

// A parameter counts only with its stated JSON type.
std::optional<std::string> string_arg(const Value& args, const char* name) {
  // Arguments that are null or an array read as if nothing was passed. In the same way {"book": 7}
  // ends in "Missing required parameter: book", not in a type error.
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whether the book of this list entry loads and names `library` as its own.
bool book_in_library(const fs::path& root, const library::BookSummary& entry, const std::string& library) {
  // The list entry carries no library here, so the book itself is loaded to learn it. A book that
  // does not load or names no library belongs to none, and the comparison is exact, including
  // case.
  auto book = library::load_exported_book_by_name(root, entry.name);
  return book && book->namespace_ && *book->namespace_ == library;
}

// Each library name is checked against each listed book, and each check loads the book: 3
// libraries and 40 books make 120 loads. A library without books is still listed, with a count of
// 0.
Value libraries_list(const AppState& state) {
  const auto books = library::current_book_list();
  const auto names = library::current_library_names(state.library_names);
  Value out = Value::array();
  for (const auto& [name, display] : names) {
    std::uint64_t count = 0;
    for (const auto& entry : books)
      if (book_in_library(state.libraries_dir, entry, name)) ++count;
    out.push_back({{"name", name}, {"display_name", display}, {"book_count", count}});
  }
  return out;
}

// Without a string `library` the whole list is returned and no book has to be loaded for it. A
// library that no book names gives an empty array, not an error.
Value books_list(const AppState& state, const Value& args) {
  const auto filter = string_arg(args, "library");
  Value out = Value::array();
  for (const auto& entry : library::current_book_list()) {
    if (filter && !book_in_library(state.libraries_dir, entry, *filter)) continue;
    out.push_back({{"name", entry.name}, {"title", entry.title}, {"page_count", entry.page_count}, {"tags", entry.tags}});
  }
  return out;
}

core::Result<Value, std::string> book_pages(const AppState& state, const Value& args) {
  const auto book = string_arg(args, "book");
  if (!book) return Err{std::string("Missing required parameter: book")};
  const auto pages = library::list_book_pages(state.libraries_dir, *book, std::nullopt);
  // An empty page list is the only sign of an unknown book at this point, so a book that lists no
  // pages gets the same answer.
  if (pages.empty()) return Err{"Book not found: " + *book};
  Value out = Value::array();
  for (const auto& p : pages) out.push_back({{"name", p.name}, {"title", p.title}, {"page_number", p.page_number}});
  return out;
}

// The checks run from the arguments to the book, the page, its path and at last the file, and the
// first that fails sets the error text. The agent can tell from it which name to correct.
core::Result<Value, std::string> page_read(const AppState& state, const Value& args) {
  const auto book_name = string_arg(args, "book");
  if (!book_name) return Err{std::string("Missing required parameter: book")};
  const auto page_name = string_arg(args, "page");
  if (!page_name) return Err{std::string("Missing required parameter: page")};
  auto book = library::load_exported_book_by_name(state.libraries_dir, *book_name);
  if (!book) return Err{"Book not found: " + *book_name};
  const library::ExportedPage* page = library::find_book_page(*book, *page_name);
  if (!page) return Err{"Page not found: " + *page_name + " in book " + *book_name};
  // A stored path that would leave content/ is never opened.
  const auto file = library::content_file(book->folder, page->relative_path);
  if (!file) return Err{std::string("Failed to read page content: the page path leaves the book")};
  auto text = core::read_file(*file);
  if (!text.ok()) return Err{"Failed to read page content: " + text.error().to_string()};
  // `book` and `page` repeat the names as asked, not as stored. A page without a title of its own
  // shows the stem of its file name.
  return Value{{"book", *book_name},
               {"page", *page_name},
               {"title", page->title ? *page->title : library::page_stem(page->pagename)},
               {"page_number", page->page_number},
               {"content", std::move(*text)}};
}

// Gives the number of results to ask for. A non-negative integer is passed on as it is, so 25
// stays 25; a missing limit, -3, 2.5 or "5" gives 10.
std::uint64_t limit_arg(const Value& args) {
  if (!args.is_object()) return 10;
  auto it = args.find("limit");
  if (it == args.end()) return 10;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Takes integers held as signed. The sign is tested before the cast, since -1 would turn into
  // 18446744073709551615.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 10;
}

// Passes the hits on in the order the search gave them. With no string `library` the search gets
// no library filter.
core::Result<McpToolAnswer, std::string> search(const AppState& state, const Value& args) {
  const auto query = string_arg(args, "query");
  if (!query) return Err{std::string("Missing required parameter: query")};
  auto found = library::search_namespaces(search_config_for(state), *query, std::nullopt, {}, limit_arg(args),
                                          string_arg(args, "library"));
  // An agent must not read a missing library or a failed embedder as
  // "nothing found".
  if (found.failed && found.hits.empty()) return Err{std::move(found.warning)};
  Value out = Value::array();
  for (const auto& h : found.hits) {
    out.push_back({{"book", h.book},
                   {"book_dir", h.book_dir},
                   {"page", h.page},
                   {"title", h.title},
                   {"page_number", h.page_number},
                   {"topic", h.topic},
                   {"question", h.question},
                   {"answer", h.answer},
                   {"relevance_percent", h.relevance_percent}});
  }
  return McpToolAnswer{std::move(out), std::move(found.warning)};
}

// Lifts a plain value into a McpToolAnswer with an empty note and passes an error through
// unchanged, for the tools that have no warning to report.
core::Result<McpToolAnswer, std::string> answer(core::Result<Value, std::string> value) {
  if (!value.ok()) return Err{std::move(value).error()};
  return McpToolAnswer{std::move(value).value(), {}};
}

// Searches with a fixed limit of 10, builds a prompt from the question and the hits, and waits for
// the model's answer. The result has both the answer and its sources.
core::Result<Value, std::string> ask(const AppState& state, const Value& args) {
  const auto question = string_arg(args, "question");
  if (!question) return Err{std::string("Missing required parameter: question")};
  auto found =
      library::search_namespaces(search_config_for(state), *question, std::nullopt, {}, 10, string_arg(args, "library"));
  // As with search: a failed search is said as such, not as nothing found.
  if (found.failed && found.hits.empty()) return Err{std::move(found.warning)};
  const auto& hits = found.hits;
  // Stops before the model is called, so it is never asked to answer without any search results to
  // work from.
  if (hits.empty()) return Err{std::string("No relevant content found for this question")};
  std::string prompt = "Based on the following search results for the query \"";
  prompt += *question;
  prompt +=
      "\", provide a comprehensive and well-structured summary that directly answers the user's question. "
      "Synthesize the information from multiple sources into a coherent response. Be concise but thorough."
      "\n\nSearch Results:\n";
  prompt += summary_context(summary_items(hits));
  prompt += "\n\nProvide a helpful summary:";
  // This local hides the helper answer() for the rest of the function; the wrapping is done by
  // execute_mcp_tool().
  auto answer = summarize_with_default_model(std::move(prompt));
  if (!answer.ok()) return Err{"AI error: " + answer.error().to_string()};
  // Lists every hit of the search, in its order, whether or not the model's text draws on it.
  Value sources = Value::array();
  for (const auto& h : hits)
    sources.push_back({{"book", h.book}, {"page", h.page}, {"topic", h.topic}, {"relevance_percent", h.relevance_percent}});
  return Value{{"answer", std::move(*answer)}, {"sources", std::move(sources)}};
}

}  // namespace

// The order here is the order clients see, and the SDK client test compares it exactly. The
// `required` names should stay in step with the "Missing required parameter" checks in the
// functions above.
std::vector<McpToolDef> mcp_tool_definitions() {
  std::vector<McpToolDef> tools;
  tools.push_back({"libraries_list",
                   "List all available libraries (namespaces) with their book counts. Libraries group related books "
                   "by topic (e.g. Lunderos, BrenVik, Vintrelo).",
                   schema(Value::object(), {})});
  tools.push_back({"books_list",
                   "List all books, optionally filtered by library. Returns book names, descriptions, page counts, and "
                   "tags.",
                   schema({{"library", property("string", "Filter by library/namespace name (e.g. 'lunderos'). Omit "
                                                          "to list all books.")}},
                          {})});
  tools.push_back({"book_pages",
                   "List all pages (table of contents) of a specific book. Returns page names, titles, and page "
                   "numbers.",
                   schema({{"book", property("string", kBookDescription)}}, {"book"})});
  tools.push_back({"page_read", "Read the full markdown content of a specific page in a book.",
                   schema({{"book", property("string", kBookDescription)},
                           {"page", property("string", "Page name (from book_pages results)")}},
                          {"book", "page"})});
  // property() sets only a type and a description, so the bounds are added before the schema takes
  // the value.
  Value limit = property("integer", "Maximum number of results (default: 10)");
  limit["minimum"] = 1;
  limit["maximum"] = 50;
  tools.push_back({"search",
                   "Semantic search across all books. Uses vector embeddings to find relevant content. Returns "
                   "matching pages with context snippets, relevance scores, and source references.",
                   schema({{"query", property("string", "Search query text")},
                           {"library", property("string", kLibraryFilterDescription)},
                           {"limit", std::move(limit)}},
                          {"query"})});
  tools.push_back({"ask",
                   "Ask a question and get an AI-synthesized answer based on the book knowledge base. Performs "
                   "semantic search, then uses an LLM to synthesize a comprehensive answer from the most relevant "
                   "sources.",
                   schema({{"question", property("string", "The question to answer")},
                           {"library", property("string", kLibraryFilterDescription)}},
                          {"question"})});
  return tools;
}

core::Result<McpToolAnswer, std::string> execute_mcp_tool(const AppState& state, std::string_view name,
                                                          const Value& arguments) {
  if (name == "libraries_list") return answer(libraries_list(state));
  if (name == "books_list") return answer(books_list(state, arguments));
  if (name == "book_pages") return answer(book_pages(state, arguments));
  if (name == "page_read") return answer(page_read(state, arguments));
  // Not wrapped in answer() like the others, because search() fills in the note itself.
  if (name == "search") return search(state, arguments);
  if (name == "ask") return answer(ask(state, arguments));
  return Err{"Unknown tool: " + std::string(name)};
}

}  // namespace orvo::server
