// search.query: reads and checks the params, asks the search service once
// and turns its hits into JSON.
#include <cmath>
#include <string_view>

#include "library/vectorsdk/search_service.hpp"
#include "server/web/rpc/exported_books.hpp"
#include "server/web/rpc/rpc_methods.hpp"

namespace orvo::server::rpc {

namespace {

constexpr std::uint64_t kDefaultLimit = 20;

// Copies the string that string_param points to; a null pointer becomes nullopt, which lets
// callers use value_or or try another key.
std::optional<std::string> optional_string(const Value& params, const char* key) {
  const std::string* s = string_param(params, key);
  return s != nullptr ? std::optional<std::string>(*s) : std::nullopt;
}

}  // namespace

// An empty return means that append_string failed on one of the texts. A good result is never
// empty, as it holds at least the count, the query and the results array.
std::string search_result_text(const std::vector<library::SearchHit>& hits, std::string_view query,
                               std::string_view warning) {
  // Members in the order a Value keeps them (sorted by name), numbers in the
  // tree writer's own forms, so the bytes are those of writing the tree.
  std::string out;
  // A rough size to spare regrowth: 20 hits and a 5-byte query reserve 64 + 5 + 6400 = 6469 bytes.
  // Longer texts just make the string grow.
  out.reserve(64 + query.size() + hits.size() * 320);
  bool ok = true;
  const auto field = [&](std::string_view name, std::string_view text) {
    out.append(name);
    // The append stands left of && so that it runs even after a failure; once false, ok stays
    // false.
    ok = core::json::append_string(out, text) && ok;
  };
  out.append(R"({"count":)").append(std::to_string(hits.size()));
  field(R"(,"query":)", query);
  out.append(R"(,"results":[)");
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const library::SearchHit& h = hits[i];
    if (i > 0) out.push_back(',');
    field(R"({"answer":)", h.answer);
    field(R"(,"book":)", h.book);
    // JSON has no number for infinity or NaN, so these are written as null.
    out.append(R"(,"distance":)").append(std::isfinite(h.distance) ? core::json::dump(Value(h.distance)) : "null");
    out.append(R"(,"lineNumber":)").append(h.line_number ? std::to_string(*h.line_number) : "null");
    field(R"(,"page":)", h.page);
    out.append(R"(,"pageNumber":)").append(std::to_string(h.page_number));
    field(R"(,"question":)", h.question);
    out.append(R"(,"relevance":)").append(std::to_string(h.relevance_percent));
    field(R"(,"title":)", h.title);
    field(R"(,"topic":)", h.topic);
    out.push_back('}');
  }
  out.push_back(']');
  // Left out when empty, so callers can test for its presence. It comes last because members are
  // sorted by name.
  if (!warning.empty()) field(R"(,"warning":)", warning);
  out.push_back('}');
  if (!ok) return {};
  return out;
}

TextMethodResult rpc_search_query_text(const Value& params, const AppState& app) {
  if (!params.is_object()) return core::Err{JsonRpcError{kInvalidParams, "Invalid params: expected object with 'query' field", std::nullopt}};
  std::string query = optional_string(params, "query").value_or("");
  auto book = optional_string(params, "book");
  auto library_name = optional_string(params, "library");
  // "namespace" is a second name for the same param, read only when "library" gave nothing.
  if (!library_name) library_name = optional_string(params, "namespace");
  std::vector<std::string> topics;
  // Wrong types are passed over without an error: ["a", 3] filters by "a" alone, and a value that
  // is no array leaves the list empty.
  if (auto it = params.find("topics"); it != params.end() && it->is_array()) {
    for (const auto& t : *it) {
      if (t.is_string()) topics.push_back(t.get<std::string>());
    }
  }
  std::uint64_t limit = kDefaultLimit;
  if (auto it = params.find("limit"); it != params.end()) {
    // Unsigned is tried first, since it can hold values beyond the signed range. A limit of -5,
    // 2.5 or "3" matches neither branch and keeps 20, while 0 is passed on as 0.
    if (it->is_number_unsigned()) {
      limit = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      limit = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  // Catches a missing query too, as that became an empty string above, and returns before the
  // search service is asked.
  if (query.empty()) return core::Err{JsonRpcError{kInvalidParams, "Invalid params: 'query' cannot be empty", std::nullopt}};

  const auto found = library::search_namespaces(search_config_for(app), query, book, topics, limit, library_name);
  return search_result_text(found.hits, query, found.warning);
}

// Built from the text form, so both share the same checks and the same hits.
MethodResult rpc_search_query(const Value& params, const AppState& app) {
  return method_result_of_text(rpc_search_query_text(params, app));
}

}  // namespace orvo::server::rpc
