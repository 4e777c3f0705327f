// The admin JSON-RPC dispatcher and the method outcome shared by the admin
// methods.
//
// admin_rpc_dispatch reads one request body, runs one of the twenty admin.*
// methods and writes the whole answer envelope (keys sorted, compact). It
// never fails: every problem becomes an error answer. Parameters are read
// leniently: a member counts only when it has the expected JSON type.
//
// Thread safety: runs on the blocking pool, many calls at once; the methods
// share only the process-wide state of the lower layers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "server/run_server.hpp"

namespace orvo::server::admin {

using core::json::Value;

struct MethodError {
  std::int32_t code = 0;
  std::string message;
};

using MethodOutcome = core::Result<Value, MethodError>;

inline MethodError invalid_params(std::string message) { return {-32602, std::move(message)}; }
inline MethodError internal_error(std::string message) { return {-32603, std::move(message)}; }

// The member of an object `params`, else null.
const Value* param(const Value& params, std::string_view name);
std::optional<std::string> text_param(const Value& params, std::string_view name);
// A non-negative integer member.
std::optional<std::uint64_t> count_param(const Value& params, std::string_view name);
std::optional<bool> bool_param(const Value& params, std::string_view name);

// Work of the lower layers that the admin API calls and that the server wires
// in at start-up.
struct AdminHooks {
  // Exports every book under the books root; the root or the error text.
  std::function<core::Result<std::filesystem::path, std::string>(const std::shared_ptr<const AppState>&)>
      export_all_books;
  // The public JSON-RPC dispatcher: a request text in, the answer text out.
  std::function<std::string(const std::shared_ptr<const AppState>&, std::string_view)> handle_rpc_request;
};

// What the methods need beyond the request.
struct AdminRuntime {
  // Starts detached work (re-scans, re-embeds); false when refused.
  std::function<bool(std::function<void()>)> start_job;
  AdminHooks hooks;
};

std::string admin_rpc_dispatch(const AdminContext& context, const AdminRuntime& runtime, std::string_view body);

// The methods, each with the request's `params`.
MethodOutcome admin_stats(const AdminContext& context);
MethodOutcome admin_health(const AdminContext& context);
MethodOutcome admin_search(const AdminContext& context, const Value& params);
MethodOutcome admin_books_get(const Value& params);
MethodOutcome admin_books_list();
MethodOutcome admin_collections_list();
MethodOutcome admin_logs_get(const AdminContext& context, const Value& params);
MethodOutcome admin_logs_clear();
MethodOutcome admin_editor_check();
MethodOutcome admin_editor_open(const Value& params);

MethodOutcome admin_settings_get();
MethodOutcome admin_settings_set(const Value& params);

MethodOutcome admin_library_list(const AppState& app);
MethodOutcome admin_library_get(const AppState& app, const Value& params);
MethodOutcome admin_library_create(const AppState& app, const Value& params);
MethodOutcome admin_library_update(const AppState& app, const Value& params);
MethodOutcome admin_library_delete(const AppState& app, const Value& params);
MethodOutcome admin_library_rescan(const std::shared_ptr<const AppState>& app, const AdminRuntime& runtime,
                                   const Value& params);
MethodOutcome admin_library_reembed(const std::shared_ptr<const AppState>& app, const AdminRuntime& runtime,
                                    const Value& params);

MethodOutcome admin_export(const std::shared_ptr<const AppState>& app, const AdminRuntime& runtime,
                           const Value& params);

// True when the embedder at `url` answers (Unix socket: any first byte of a
// raw line exchange; otherwise an HTTP 200 to a POST).
bool probe_embedder_info(const std::string& url);
// "59s", "1m 1s", "1h 1m".
std::string format_uptime(std::chrono::steady_clock::time_point started,
                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace orvo::server::admin
