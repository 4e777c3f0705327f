/*
 * Turns an HTTP request into a call on the job manager and its result into a JSON-RPC answer. The
 * body is parsed, the request envelope checked, and the method looked up by name in a short-lived
 * object that reads the parameters and calls the manager. Whatever goes wrong below the envelope
 * travels up as a fault with a code and a message, and becomes a failure answer in one place. No
 * state is kept here between requests.
 */
#include "peers/proc/proc_service.hpp"

#include "core/json/json.hpp"
#include "openrpc/rpc_response.hpp"

namespace orvo::peers {

namespace json = core::json;
using core::Err;
using core::Result;
using json::OrderedValue;
using json::Value;
using openrpc::RpcResponse;

namespace {

constexpr std::int64_t kParseError = -32700;
constexpr std::int64_t kInvalidRequest = -32600;
constexpr std::int64_t kMethodNotFound = -32601;
// From the range -32000 to -32099, which JSON-RPC leaves to the server.
constexpr std::int64_t kJobNotFound = -32001;
// Used when `lines` is absent or null.
constexpr std::int64_t kDefaultLines = 100;

struct Fault {
  std::int64_t code;
  std::string message;
};

// The shared prefix makes parameter faults read alike whichever method finds them.
Fault bad_params(std::string text) { return {openrpc::kInvalidParams, "Invalid params: " + std::move(text)}; }

// A params member read by the strict record rules; absent and null are none.
template <class T>
Result<std::optional<T>, Fault> optional_member(const Value& params, const char* key,
                                                Result<T, std::string> (*read)(const Value&)) {
  // Three outcomes: no value, a value, or a fault that names the key. A member of the wrong type
  // is thus an error and does not pass for a missing one.
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::optional<T>{};
  auto r = read(*it);
  if (!r.ok()) return Err{bad_params(std::string("`") + key + "`: " + r.error())};
  return std::optional<T>{std::move(r).value()};
}

Result<std::int64_t, Fault> required_id(const Value& params) {
  ORVO_ASSIGN_OR_RETURN(auto id, optional_member<std::int64_t>(params, "id", json::read_i64));
  // A null id counts as missing too, since the reader above gives none for both.
  if (!id) return Err{bad_params("missing field `id`")};
  return *id;
}

Result<std::size_t, Fault> line_count(const Value& params) {
  ORVO_ASSIGN_OR_RETURN(auto lines, optional_member<std::int64_t>(params, "lines", json::read_i64));
  const std::int64_t n = lines.value_or(kDefaultLines);
  // Must come before the cast: -1 as an unsigned size would be a huge count and return the whole
  // log. Zero is allowed and gives no lines.
  if (n < 0) return Err{bad_params("`lines` must not be negative")};
  return static_cast<std::size_t>(n);
}

// Built anew for each request around the manager it borrows. Its methods expect params to be an
// object, which answer makes sure of before calling.
class Methods {
 public:
  explicit Methods(ProcManager& m) : m_(m) {}

  Result<Value, Fault> call(const std::string& method, const Value& params) {
    if (method == "job.list") return job_list(params);
    if (method == "job.create") return job_create(params);
    if (method == "job.status") return job_status(params);
    if (method == "job.logs") return job_logs(params);
    if (method == "logs.get") return logs_get(params);
    // Names are matched exactly, including case.
    return Err{Fault{kMethodNotFound, "Method not found: " + method}};
  }

 private:
  Result<Value, Fault> job_list(const Value& params) {
    std::optional<std::string> name, phase;
    std::int64_t offset = 0, limit = INT64_MAX;
    // Without a filter, or with a null one, every job is listed.
    if (auto f = params.find("filter"); f != params.end() && !f->is_null()) {
      if (!f->is_object()) return Err{bad_params("`filter` must be an object")};
      // The name filter is read from `action_id`, the member that job records fill with the job's
      // name.
      ORVO_ASSIGN_OR_RETURN(name, optional_member<std::string>(*f, "action_id", json::read_string));
      ORVO_ASSIGN_OR_RETURN(phase, optional_member<std::string>(*f, "phase", json::read_string));
      ORVO_ASSIGN_OR_RETURN(auto off, optional_member<std::int64_t>(*f, "offset", json::read_i64));
      ORVO_ASSIGN_OR_RETURN(auto lim, optional_member<std::int64_t>(*f, "limit", json::read_i64));
      // Negative offsets and limits are raised to 0 and not refused. A limit of 0 gives no jobs
      // but still the total.
      offset = std::max<std::int64_t>(0, off.value_or(0));
      limit = std::max<std::int64_t>(0, lim.value_or(INT64_MAX));
    }
    auto listing = m_.list(name, phase, offset, limit);
    OrderedValue jobs = OrderedValue::array();
    for (const auto& j : listing.jobs) jobs.push_back(j.to_json());
    OrderedValue out = OrderedValue::object();
    out["jobs"] = std::move(jobs);
    out["total"] = listing.total;
    return Value(out);
  }

  // Everything is checked before the manager is called, so a refused request starts no job. The
  // name must not be empty, while an empty script is accepted.
  Result<Value, Fault> job_create(const Value& params) {
    auto spec = params.find("spec");
    if (spec == params.end() || !spec->is_object()) return Err{bad_params("missing field `spec`")};
    NewJob job;
    ORVO_ASSIGN_OR_RETURN(auto name, optional_member<std::string>(*spec, "name", json::read_string));
    ORVO_ASSIGN_OR_RETURN(auto script, optional_member<std::string>(*spec, "script", json::read_string));
    if (!name || name->empty()) return Err{bad_params("`spec.name` must be a non-empty string")};
    if (!script) return Err{bad_params("missing field `script`")};
    ORVO_ASSIGN_OR_RETURN(job.timeout_ms, optional_member<std::int64_t>(*spec, "timeout_ms", json::read_i64));
    // Zero passes: the deadline then equals the start, and the runner ends the job in its first
    // round.
    if (job.timeout_ms && *job.timeout_ms < 0) return Err{bad_params("`timeout_ms` must not be negative")};
    auto read_tags = [](const Value& v) { return json::read_array<std::string>(v, json::read_string); };
    if (auto t = spec->find("tags"); t != spec->end() && !t->is_null()) {
      auto tags = read_tags(*t);
      if (!tags.ok()) return Err{bad_params("`tags`: " + tags.error())};
      job.tags = std::move(tags).value();
    }
    job.name = std::move(*name);
    job.script = std::move(*script);
    const std::int64_t id = m_.create(std::move(job));
    Value out = Value::object();
    out["id"] = id;
    // A fixed text, not read back from the job, whose runner may already have moved it on. Clients
    // learn the real phase from job.status.
    out["phase"] = "pending";
    return out;
  }

  Result<Value, Fault> job_status(const Value& params) {
    ORVO_ASSIGN_OR_RETURN(auto id, required_id(params));
    auto status = m_.status(id);
    if (!status) return Err{Fault{kJobNotFound, "job not found: " + std::to_string(id)}};
    return Value(status->to_json());
  }

  Result<Value, Fault> job_logs(const Value& params) {
    ORVO_ASSIGN_OR_RETURN(auto id, required_id(params));
    ORVO_ASSIGN_OR_RETURN(auto lines, line_count(params));
    auto logs = m_.logs(id, lines);
    if (!logs) return Err{Fault{kJobNotFound, "job not found: " + std::to_string(id)}};
    Value entries = Value::array();
    // The lines are a copy made by the manager, so moving the strings out leaves the job's own log
    // untouched.
    for (auto& l : *logs) {
      Value e = Value::object();
      e["line"] = std::move(l.line);
      e["stream"] = std::move(l.stream);
      e["timestamp_ms"] = l.timestamp_ms;
      entries.push_back(std::move(e));
    }
    Value out = Value::object();
    out["value"] = std::move(entries);
    return out;
  }

  Result<Value, Fault> logs_get(const Value& params) {
    ORVO_ASSIGN_OR_RETURN(auto name, optional_member<std::string>(params, "name", json::read_string));
    if (!name) return Err{bad_params("missing field `name`")};
    ORVO_ASSIGN_OR_RETURN(auto lines, line_count(params));
    // A plain array of strings, without stream or time. A name that no job carries gives an empty
    // array and not a fault, unlike an unknown id in job.logs.
    return Value(m_.service_logs(*name, lines));
  }

  ProcManager& m_;
};

RpcResponse answer(ProcManager& manager, const Value& req) {
  // A batch, being an array, is refused here as well.
  if (!req.is_object()) return RpcResponse::failure(nullptr, kInvalidRequest, "Invalid Request: not an object");
  Value id = nullptr;
  // Picked up before the other checks, so that their failures can already carry the caller's id;
  // without one it stays null.
  if (auto it = req.find("id"); it != req.end()) id = *it;
  auto version = req.find("jsonrpc");
  if (version == req.end() || *version != "2.0")
    return RpcResponse::failure(id, kInvalidRequest, "Invalid Request: `jsonrpc` must be \"2.0\"");
  auto method = req.find("method");
  if (method == req.end() || !method->is_string())
    return RpcResponse::failure(id, kInvalidRequest, "Invalid Request: `method` must be a string");
  // Absent or null params become an empty object, so the methods can look up members without
  // testing for it. Positional params are refused.
  Value params = Value::object();
  if (auto p = req.find("params"); p != req.end() && !p->is_null()) {
    if (!p->is_object()) return RpcResponse::failure(id, openrpc::kInvalidParams, "Invalid params: not an object");
    params = *p;
  }
  auto result = Methods(manager).call(method->get<std::string>(), params);
  if (!result.ok()) return RpcResponse::failure(id, result.error().code, std::move(result.error().message));
  return RpcResponse::success(id, std::move(result).value());
}

}  // namespace

std::string ProcService::handle_body(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed.ok()) {
    // The id cannot be known when the text does not parse, so the answer carries null.
    return json::dump(
        RpcResponse::failure(nullptr, kParseError, "Parse error: " + parsed.error().to_string()).to_json());
  }
  return json::dump(answer(manager_, parsed.value()).to_json());
}

core::http::Response ProcService::handle_http(const core::http::Request& request) {
  // The path is tested before the method: GET on another path is 404, GET on /rpc is 405.
  if (request.path() != "/rpc") return core::http::Response::text(404, "Not Found\n");
  if (request.method != "POST") {
    auto r = core::http::Response::text(405, "Method Not Allowed\n");
    // HTTP requires a 405 answer to name the methods that are allowed.
    r.set_header("Allow", "POST");
    return r;
  }
  // The status is 200 for JSON-RPC failures too; callers must look into the body to tell them from
  // a success.
  return core::http::Response::json(200, handle_body(request.body));
}

}  // namespace orvo::peers
