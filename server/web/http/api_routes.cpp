/*
 * Answers the front end's JSON requests: a handler takes its input from the query string or the
 * parsed body, calls the library or the summariser, and returns a value that json_answer dumps
 * with status 200. Problems a handler meets stay inside that value as an "error" text, while a
 * POST body of the wrong shape is refused before post_ai_summary sees it. Both search and the GET
 * summary go through library::search_namespaces, and both summary routes end in ai_summary_task.
 */
#include "server/web/http/api_routes.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "library/books/book_list.hpp"
#include "library/vectorsdk/search_service.hpp"
#include "server/web/http/ai_summary.hpp"
#include "server/web/rpc/rpc_methods.hpp"

namespace orvo::server {
namespace {

using core::http::Response;
using core::json::Value;

Response json_answer(unsigned status, const Value& v) { return Response::json(status, core::json::dump(v)); }

Value error_object(std::string text) { return {{"error", std::move(text)}}; }

// The result is a view into `s`, so it lives no longer than the text behind it. Text of whitespace
// alone gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const std::size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  const std::size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

// Splits at commas, trims each piece and drops the empty ones: "business,%20technology,," once
// decoded gives "business" and "technology". Order and duplicates are kept.
std::vector<std::string> split_topics(std::string_view text) {
  std::vector<std::string> topics;
  std::size_t start = 0;
  // `start` may equal the size, after a trailing comma or for empty text; that pass yields an
  // empty piece. The last piece sets `start` to size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const auto piece = trim(text.substr(start, comma - start));
    if (!piece.empty()) topics.emplace_back(piece);
    start = comma + 1;
  }
  return topics;
}

// The POST body of /api/ai-summary: {query, results: [{topic, question, answer}]}.
core::Result<void, std::string> ai_summary_shape(const Value& v) {
  // Checks stop at the first problem, and its text is the error. Members not named here are
  // ignored, so a body with extra fields passes. post_ai_summary reads the same fields with at()
  // and get(), which throw on an absent or mistyped one, so a field it starts to read needs a
  // check here too.
  if (!v.is_object()) return core::Err{core::json::invalid_type(v, "struct AiSummaryRequest")};
  auto query = v.find("query");
  if (query == v.end()) return core::Err{std::string("missing field `query`")};
  if (!query->is_string()) return core::Err{core::json::invalid_type(*query, "a string")};
  auto results = v.find("results");
  if (results == v.end()) return core::Err{std::string("missing field `results`")};
  if (!results->is_array()) return core::Err{core::json::invalid_type(*results, "a sequence")};
  for (const auto& r : *results) {
    if (!r.is_object()) return core::Err{core::json::invalid_type(r, "struct AiSummaryResult")};
    for (const char* field : {"topic", "question", "answer"}) {
      auto it = r.find(field);
      if (it == r.end()) return core::Err{"results: missing field `" + std::string(field) + "`"};
      if (!it->is_string()) return core::Err{"results: " + core::json::invalid_type(*it, "a string")};
    }
  }
  return {};
}

Value post_ai_summary(const Value& body) {
  const std::string query = body.at("query").get<std::string>();
  // Empty values have the right shape, so they are handled here, with the query checked first: an
  // empty query with empty results gives "No query provided".
  if (query.empty()) return error_object("No query provided");
  const Value& results = body.at("results");
  if (results.empty()) return error_object("No search results to summarize");
  std::vector<SummaryItem> items;
  items.reserve(results.size());
  for (const auto& r : results)
    items.push_back({r.at("topic").get<std::string>(), r.at("question").get<std::string>(),
                     r.at("answer").get<std::string>()});
  return ai_summary_task(query, items);
}

Value get_ai_summary(const AppState& state, const RequestContext& ctx) {
  const auto q = ctx.query_param("q");
  if (!q || q->empty()) return error_object("No query provided");
  std::optional<std::string> ns;
  if (auto n = ctx.query_param("ns")) ns = std::string(*n);
  // No book and no topic filter, and at most 10 hits, which bounds the size of the prompt.
  auto found = library::search_namespaces(search_config_for(state), *q, std::nullopt, {}, 10, ns);
  // A failed search without hits answers with its own warning, so the client learns the reason. If
  // some hits came back despite a failure, they are summarised and the warning is not passed on.
  if (found.failed && found.hits.empty()) return error_object(std::move(found.warning));
  if (found.hits.empty()) return error_object("No search results to summarize");
  return ai_summary_task(*q, summary_items(found.hits));
}

}  // namespace

Value handle_books() {
  Value out = Value::array();
  for (const auto& b : *library::book_list_snapshot())
    out.push_back({{"name", b.name}, {"title", b.title}, {"pageCount", b.page_count}, {"tags", b.tags}});
  return out;
}

Value namespace_entry_json(const std::string& name, const std::string& display_name) {
  return {{"name", name}, {"displayName", display_name}};
}

Value handle_namespaces(const AppState& state) {
  Value list = Value::array();
  for (const auto& [name, display] : library::current_library_names(state.library_names))
    list.push_back(namespace_entry_json(name, display));
  return {{"namespaces", std::move(list)}};
}

// Accepts one leading "+" and then digits alone; a sign by itself, a space or a "-" gives none.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `n` never wraps. At 1844674407370955161 a next digit of 5 is
    // still allowed and gives the largest 64-bit value; with 6 the bound drops to
    // 1844674407370955160 and the text is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

namespace {

// The last value of `name`, decoded with "+" kept as a plus: the map's
// decoding turns it into a space, which would hide the sign of a number.
std::optional<std::string> value_keeping_plus(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  if (auto pairs = decode_query(query, false)) {
    for (auto& [key, value] : *pairs) {
      // No break here: a later pair overwrites an earlier one, so "limit=+5&limit=7" gives "7".
      if (key == name) found = std::move(value);
    }
  }
  return found;
}

}  // namespace

WebSearchQuery read_web_search_query(const RequestContext& ctx) {
  WebSearchQuery w;
  if (auto q = ctx.query_param("q")) w.q = std::string(*q);
  if (auto b = ctx.query_param("book")) w.book = std::string(*b);
  // `library` wins over `ns` whenever it is present, even with an empty value.
  if (auto l = ctx.query_param("library")) {
    w.namespace_name = std::string(*l);
  } else if (auto n = ctx.query_param("ns")) {
    w.namespace_name = std::string(*n);
  }
  if (ctx.query_param("limit")) {
    const auto raw = value_keeping_plus(ctx.query, "limit");
    // Unreadable and overflowing numbers fall back to 20 without an error, while an explicit 0
    // stays 0.
    w.limit = raw ? parse_unsigned_decimal(*raw).value_or(20) : 20;
  }
  if (auto t = ctx.query_param("topics")) w.topics = split_topics(*t);
  return w;
}

Value handle_search(const AppState& state, const WebSearchQuery& query) {
  if (query.q.empty()) return error_object("No query provided");
  auto found = library::search_namespaces(search_config_for(state), query.q, query.book, query.topics, query.limit,
                                          query.namespace_name);
  Value results = Value::array();
  for (const auto& h : found.hits) {
    // JSON has no infinity or NaN, so a distance that is not finite is sent as null, as is an
    // absent line number.
    results.push_back({{"book", h.book},
                       {"bookDir", h.book_dir},
                       {"page", h.page},
                       {"pageNumber", h.page_number},
                       {"title", h.title},
                       {"topic", h.topic},
                       {"question", h.question},
                       {"answer", h.answer},
                       {"relevance", h.relevance_percent},
                       {"distance", std::isfinite(h.distance) ? Value(h.distance) : Value(nullptr)},
                       {"lineNumber", h.line_number ? Value(*h.line_number) : Value(nullptr)}});
  }
  // The elements of a braced list are evaluated left to right, so "count" reads the size before
  // `results` is moved from. Keep that order.
  Value out{{"count", results.size()}, {"query", query.q}, {"results", std::move(results)}};
  // The key is present only when there is something to say; clients can test for it.
  if (!found.warning.empty()) out["warning"] = std::move(found.warning);
  return out;
}

// The lambdas that need the state copy the shared pointer, so it lives as long as the routes do.
// The two list routes also hand over a version function for the data they show.
void register_api_routes(RouterBuilder& routes, std::shared_ptr<const AppState> app) {
  routes.route_kept("GET", "/api/books", [](const RequestContext&) { return json_answer(200, handle_books()); },
                    [] { return library::book_list_version(); });
  routes.route_kept(
      "GET", "/api/namespaces", [app](const RequestContext&) { return json_answer(200, handle_namespaces(*app)); },
      [] { return library::library_names_version(); });
  routes.route(
      "GET", "/api/search",
      [app](const RequestContext& ctx) { return json_answer(200, handle_search(*app, read_web_search_query(ctx))); },
      RouteOptions{BodyUse::Ignored, true, {}});
  routes.route(
      "GET", "/api/ai-summary", [app](const RequestContext& ctx) { return json_answer(200, get_ai_summary(*app, ctx)); },
      RouteOptions{BodyUse::Ignored, true, {}});
  // The handler dereferences ctx.json, so it depends on BodyUse::Json and on ai_summary_shape
  // having accepted the body.
  routes.route(
      "POST", "/api/ai-summary", [](const RequestContext& ctx) { return json_answer(200, post_ai_summary(*ctx.json)); },
      RouteOptions{BodyUse::Json, false, ai_summary_shape});
}

}  // namespace orvo::server
