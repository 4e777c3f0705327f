// search.query: reads and checks the params, asks the search service once
// and turns its hits into JSON.
#include <cmath>
#include <filesystem>
#include <system_error>

#include "embedder_sdk/socket_paths.hpp"
#include "library/vectorsdk/search_service.hpp"
#include "server/web/rpc/exported_books.hpp"
#include "server/web/rpc/rpc_methods.hpp"

namespace orvo::server::rpc {

namespace {

constexpr std::uint64_t kDefaultLimit = 20;

std::optional<std::string> optional_string(const Value& params, const char* key) {
  const std::string* s = string_param(params, key);
  return s != nullptr ? std::optional<std::string>(*s) : std::nullopt;
}

// Member by member with the texts moved in: an initializer list would copy
// every member of every hit twice.
Value hit_object(library::SearchHit&& h) {
  Value o = Value::object();
  o["answer"] = std::move(h.answer);
  o["book"] = std::move(h.book);
  o["distance"] = std::isfinite(h.distance) ? Value(h.distance) : Value(nullptr);
  o["lineNumber"] = h.line_number ? Value(*h.line_number) : Value(nullptr);
  o["page"] = std::move(h.page);
  o["pageNumber"] = h.page_number;
  o["question"] = std::move(h.question);
  o["relevance"] = h.relevance_percent;
  o["title"] = std::move(h.title);
  o["topic"] = std::move(h.topic);
  return o;
}

}  // namespace

std::string embedder_socket_status(const std::string& embedder_url) {
  constexpr std::string_view kUnix = "unix://";
  std::filesystem::path socket = std::string_view(embedder_url).substr(0, kUnix.size()) == kUnix
                                     ? std::filesystem::path(embedder_url.substr(kUnix.size()))
                                     : embedder_sdk::socket_dir() / "orvo_embedder" / "rpc.sock";
  std::error_code ec;
  (void)std::filesystem::symlink_status(socket, ec);
  if (!ec) return {};
  return "Search unavailable: embedder service not running. Start it with 'make embedder' or install orvo_embedder.";
}

MethodResult rpc_search_query(const Value& params, const AppState& app) {
  if (!params.is_object()) return rpc_error(kInvalidParams, "Invalid params: expected object with 'query' field");
  std::string query = optional_string(params, "query").value_or("");
  auto book = optional_string(params, "book");
  auto library_name = optional_string(params, "library");
  if (!library_name) library_name = optional_string(params, "namespace");
  std::vector<std::string> topics;
  if (auto it = params.find("topics"); it != params.end() && it->is_array()) {
    for (const auto& t : *it) {
      if (t.is_string()) topics.push_back(t.get<std::string>());
    }
  }
  std::uint64_t limit = kDefaultLimit;
  if (auto it = params.find("limit"); it != params.end()) {
    if (it->is_number_unsigned()) {
      limit = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      limit = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  if (query.empty()) return rpc_error(kInvalidParams, "Invalid params: 'query' cannot be empty");

  auto hits = library::search_namespaces(library::SearchServiceConfig{app.embedder_url, app.libraries_dir}, query,
                                         book, topics, limit, library_name);
  Value results = Value::array();
  results.get_ref<Value::array_t&>().reserve(hits.size());
  for (auto& h : hits) results.push_back(hit_object(std::move(h)));
  Value out = Value::object();
  out["count"] = results.size();
  out["query"] = std::move(query);
  out["results"] = std::move(results);
  if (hits.empty()) {
    std::string warning = embedder_socket_status(app.embedder_url);
    if (!warning.empty()) out["warning"] = std::move(warning);
  }
  return out;
}

}  // namespace orvo::server::rpc
