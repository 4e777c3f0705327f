// The plain HTTP routes of the web front end: book list, library list,
// search and AI summaries (GET /api/books, /api/namespaces, /api/search,
// GET and POST /api/ai-summary).
//
// Mixed-case keys, sorted key order, status 200; problems the handlers find
// are {"error": text}. No state; handlers run on pool threads, any number at
// once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "server/app_state.hpp"
#include "server/router.hpp"

namespace orvo::server {

core::json::Value handle_books();
core::json::Value handle_namespaces(const AppState& state);
core::json::Value namespace_entry_json(const std::string& name, const std::string& display_name);

// The parameters of GET /api/search, read from the decoded query map.
struct WebSearchQuery {
  std::string q;
  std::optional<std::string> book;
  std::optional<std::string> namespace_name;
  std::uint64_t limit = 20;
  std::vector<std::string> topics;
};
WebSearchQuery read_web_search_query(const RequestContext& ctx);
core::json::Value handle_search(const AppState& state, const WebSearchQuery& query);

// An unsigned decimal with an optional leading "+"; none for anything else.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

void register_api_routes(RouterBuilder& routes, std::shared_ptr<const AppState> app);

}  // namespace orvo::server
