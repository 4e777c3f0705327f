/*
 * Turns one JSON-RPC request text into one answer text. The body is parsed, its id, method and
 * params are picked out, and the method name is looked up in a fixed table. The handler found
 * there gets the context, the runtime and the params, and its value or error is wrapped in an
 * envelope that carries the request's id. The parameter readers are for those handlers: they give
 * a missing member and one of the wrong type the same empty result. Nothing here keeps mutable
 * state between calls.
 */
#include "server/admin/admin_dispatch.hpp"

#include <array>
#include <utility>

namespace orvo::server::admin {

namespace {

using Method = MethodOutcome (*)(const AdminContext&, const AdminRuntime&, const Value&);

// One row of the table. The lambdas capture nothing, so they convert to plain function pointers
// and the table can be constexpr; each one adapts the common signature to the arguments its method
// takes.
struct Entry {
  std::string_view name;
  Method run;
};

// Exactly these names; public method names are not found here.
constexpr std::array<Entry, 20> kMethods{{
    {"admin.stats", [](const AdminContext& c, const AdminRuntime&, const Value&) { return admin_stats(c); }},
    {"admin.health", [](const AdminContext& c, const AdminRuntime&, const Value&) { return admin_health(c); }},
    {"admin.search", [](const AdminContext& c, const AdminRuntime&, const Value& p) { return admin_search(c, p); }},
    {"admin.books.get", [](const AdminContext&, const AdminRuntime&, const Value& p) { return admin_books_get(p); }},
    {"admin.books.list", [](const AdminContext&, const AdminRuntime&, const Value&) { return admin_books_list(); }},
    {"admin.collections.list",
     [](const AdminContext&, const AdminRuntime&, const Value&) { return admin_collections_list(); }},
    {"admin.logs.get", [](const AdminContext& c, const AdminRuntime&, const Value& p) { return admin_logs_get(c, p); }},
    {"admin.logs.clear", [](const AdminContext&, const AdminRuntime&, const Value&) { return admin_logs_clear(); }},
    {"admin.editor.check",
     [](const AdminContext&, const AdminRuntime&, const Value&) { return admin_editor_check(); }},
    {"admin.editor.open",
     [](const AdminContext&, const AdminRuntime&, const Value& p) { return admin_editor_open(p); }},
    {"admin.settings.get",
     [](const AdminContext&, const AdminRuntime&, const Value&) { return admin_settings_get(); }},
    {"admin.settings.set",
     [](const AdminContext&, const AdminRuntime&, const Value& p) { return admin_settings_set(p); }},
    {"admin.library.list",
     [](const AdminContext& c, const AdminRuntime&, const Value&) { return admin_library_list(*c.app_state); }},
    {"admin.library.get",
     [](const AdminContext& c, const AdminRuntime&, const Value& p) { return admin_library_get(*c.app_state, p); }},
    {"admin.library.create",
     [](const AdminContext& c, const AdminRuntime&, const Value& p) { return admin_library_create(*c.app_state, p); }},
    {"admin.library.update",
     [](const AdminContext& c, const AdminRuntime&, const Value& p) { return admin_library_update(*c.app_state, p); }},
    {"admin.library.delete",
     [](const AdminContext& c, const AdminRuntime&, const Value& p) { return admin_library_delete(*c.app_state, p); }},
    {"admin.library.rescan",
     [](const AdminContext& c, const AdminRuntime& r, const Value& p) { return admin_library_rescan(c.app_state, r, p); }},
    {"admin.library.reembed",
     [](const AdminContext& c, const AdminRuntime& r, const Value& p) {
       // The shared pointer itself is passed on, not a reference to the state, so a detached job
       // can hold the state beyond this request.
       return admin_library_reembed(c.app_state, r, p);
     }},
    {"admin.export",
     [](const AdminContext& c, const AdminRuntime& r, const Value& p) { return admin_export(c.app_state, r, p); }},
}};

// The match is exact, case included. No row has an empty name, so a request without a usable
// method also ends in null.
Method find_method(std::string_view name) {
  for (const Entry& e : kMethods) {
    if (e.name == name) return e.run;
  }
  return nullptr;
}

// The id is taken as a JSON value of whatever type, so a number, string, object or null goes back
// as it came.
std::string error_answer(Value id, std::int32_t code, std::string message) {
  Value answer = Value::object();
  answer["error"] = Value{{"code", code}, {"message", std::move(message)}};
  answer["id"] = std::move(id);
  answer["jsonrpc"] = "2.0";
  return core::json::dump(answer);
}

}  // namespace

// The pointer leads into `params` and is valid only as long as that value lives unchanged. Array
// or null params give null here, so a handler sees them as a missing member.
const Value* param(const Value& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

// Nothing is converted: with {"name":5} the result is empty, just as with no name.
std::optional<std::string> text_param(const Value& params, std::string_view name) {
  const Value* v = param(params, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> count_param(const Value& params, std::string_view name) {
  const Value* v = param(params, name);
  if (v == nullptr) return std::nullopt;
  // The unsigned case comes first so that values above the signed 64-bit maximum are not read
  // through the signed type.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A signed 5 becomes 5, while -3 and 2.5 fall through to the empty result.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<bool> bool_param(const Value& params, std::string_view name) {
  const Value* v = param(params, name);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::string admin_rpc_dispatch(const AdminContext& context, const AdminRuntime& runtime, std::string_view body) {
  auto parsed = core::json::parse(body);
  // No id can be read from a body that does not parse, so the answer carries a null one.
  if (!parsed.ok()) return error_answer(nullptr, -32700, "Parse error: " + parsed.error().to_string());
  const Value& request = parsed.value();

  // These defaults stand when the body is valid JSON but not an object: [1,2] is answered with
  // "Method not found: " and a null id.
  Value id = nullptr;
  std::string method;
  Value params = Value::object();
  if (request.is_object()) {
    if (auto it = request.find("id"); it != request.end()) id = *it;
    if (auto it = request.find("method"); it != request.end() && it->is_string()) method = it->get<std::string>();
    if (auto it = request.find("params"); it != request.end()) params = *it;
  }

  Method run = find_method(method);
  if (run == nullptr) return error_answer(std::move(id), -32601, "Method not found: " + method);
  MethodOutcome outcome = run(context, runtime, params);
  // `outcome` is local to this call, so its message can be moved out rather than copied.
  if (!outcome.ok()) return error_answer(std::move(id), outcome.error().code, std::move(outcome.error().message));
  Value answer = Value::object();
  answer["id"] = std::move(id);
  answer["jsonrpc"] = "2.0";
  answer["result"] = std::move(outcome.value());
  return core::json::dump(answer);
}

}  // namespace orvo::server::admin
