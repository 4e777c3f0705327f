/*
 * Turns a JSON import request into a background job and lets clients poll that job's log. The POST
 * handler reads the body, settles the target library, refuses bad input, registers the job and
 * then posts the work to a process-wide queue, so a worker finds its job already registered. The
 * worker goes through run_import_task and finish_import_job into the library operations, which
 * import a git repository or a local path. The handler, the worker and the polling route meet in
 * the process-wide job map under the job id.
 */
#include "server/web/http/import_routes.hpp"

#include <array>
#include <cstdio>
#include <exception>
#include <utility>

#include "core/hash/hash.hpp"
#include "library/books/book_list.hpp"
#include "library/library/display_names.hpp"
#include "library/library/library_files.hpp"
#include "library/ops/background_init.hpp"
#include "library/ops/book_export_all.hpp"
#include "library/ops/git_sync.hpp"
#include "library/ops/import_jobs.hpp"
#include "library/ops/imports.hpp"
#include "os/git/git_url.hpp"

namespace orvo::server {
namespace {

using core::http::Response;
using core::json::Value;
namespace ops = library::ops;

Response json_answer(unsigned status, const Value& v) { return Response::json(status, core::json::dump(v)); }

// `fallback` is taken by value so that it can be moved out. A member that is present but empty is
// returned as it is and does not fall back.
std::string string_member(const Value& body, const char* name, std::string fallback) {
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// A string or number is not read as a truth value: "pull":"no" yields the fallback, here true, and
// so still pulls.
bool bool_member(const Value& body, const char* name, bool fallback) {
  auto it = body.find(name);
  return it != body.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Any source type but "local" is handled as git. The POST handler uses the same test to decide
// which source must not be empty, so the two have to change together.
ops::ImportOutcome run_import(const ImportRequest& request, const std::string& target, const std::string& job_id,
                              const AppState& state) {
  const std::optional<std::string> job(job_id);
  if (request.source_type == "local") return ops::import_local_path(request.local_path, target, state.embedder_url, job);
  // Filled by position: the order must match the members of GitImportRequest, and two swapped
  // booleans would still compile.
  ops::GitImportRequest git{request.git_url, target, request.pull, request.reset, request.push_ai, request.code_root};
  return ops::import_git_repo(git, ops_config_for(state), job);
}

}  // namespace

ImportRequest read_import_request(const Value& body) {
  ImportRequest r;
  if (!body.is_object()) return r;
  // Passing the member's own value as fallback leaves the default, "git", written in the struct
  // alone.
  r.source_type = string_member(body, "source_type", r.source_type);
  r.git_url = string_member(body, "git_url", "");
  r.local_path = string_member(body, "local_path", "");
  r.namespace_ = string_member(body, "namespace", r.namespace_);
  r.new_namespace = string_member(body, "new_namespace", "");
  r.code_root = string_member(body, "code_root", "");
  // These three literals repeat the struct's initialisers. A body that is not an object returns
  // the struct untouched, so both sets must stay equal.
  r.pull = bool_member(body, "pull", true);
  r.reset = bool_member(body, "reset", false);
  r.push_ai = bool_member(body, "push_ai", true);
  return r;
}

std::string import_job_id(std::string_view source, std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // What is left after the whole seconds stays below 1,000,000,000 for times after the epoch and
  // therefore fits the 32 bits used below.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  std::string data(source);
  // This byte does not occur in valid UTF-8, so it separates the source from the time bytes.
  data += '\xFF';
  const auto s = static_cast<std::uint64_t>(secs.count());
  // Shifting fixes the byte order whatever the host uses: 1700000000 is 0x6553F100 and is appended
  // as 00 F1 53 65 00 00 00 00.
  for (int i = 0; i < 8; ++i) data += static_cast<char>((s >> (8 * i)) & 0xFF);
  const auto n = static_cast<std::uint32_t>(nanos.count());
  for (int i = 0; i < 4; ++i) data += static_cast<char>((n >> (8 * i)) & 0xFF);
  static constexpr std::array<std::uint8_t, 16> kZeroKey{};
  // Sixteen digits of a 64-bit value and the terminator. The format does not pad, so an id can be
  // shorter than sixteen characters.
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%llx", static_cast<unsigned long long>(core::siphash13(kZeroKey, data)));
  return hex;
}

// Takes the import as a callable, so the closing steps can be run around any outcome. The text
// passed last becomes the prefix of the log line when the callable throws, as in "Import task
// failed: boom".
void finish_import_job(const std::string& job_id, const AppState& state,
                       const std::function<ops::ImportOutcome()>& import) {
  ops::run_import_task(ops_config_for(state), job_id, import, "Import task failed");
}

void run_import_task(const ImportRequest& request, const std::string& target, const std::string& job_id,
                     const AppState& state) {
  // Captures by reference, so the callable has to run within this call and must not be kept for
  // later.
  finish_import_job(job_id, state, [&] { return run_import(request, target, job_id, state); });
}

void register_import_routes(RouterBuilder& routes, std::shared_ptr<const AppState> app) {
  routes.route(
      "POST", "/api/import",
      [app](const RequestContext& ctx) {
        ImportRequest request = read_import_request(*ctx.json);
        // With "_new" and an empty new_namespace the target stays "_new" and goes through the name
        // check like any other name.
        const std::string target =
            request.namespace_ == "_new" && !request.new_namespace.empty() ? request.new_namespace : request.namespace_;
        // Only a single directory name is joined to the books root.
        if (!library::is_valid_library_name(target))
          return json_answer(400, {{"error", "Invalid namespace: must be a single directory name."}});
        const bool local = request.source_type == "local";
        // Refers into `request`, so it must not be read once the request has been moved into the
        // closure below.
        const std::string& source = local ? request.local_path : request.git_url;
        if (source.empty()) return json_answer(400, {{"error", "Please provide a git repository URL or local path."}});
        // A local import skips this check because run_import hands code_root to the git import
        // alone.
        if (!local && !request.code_root.empty() && !ops::checked_code_root(request.code_root, ops::OpsConfig{}.code_root))
          return json_answer(400, {{"error", "code_root must lie inside the configured code root."}});
        const std::string job_id = import_job_id(source, std::chrono::system_clock::now());
        // The job's lines are served to every client of the socket.
        ops::IMPORT_JOBS().register_job(
            job_id, "Starting import of " + os::redact_url_credentials(source) + " into '" + target + "'...");
        // The import outlives the request; it owns copies of all it needs.
        const bool queued = ops::IMPORT_QUEUE().post([request = std::move(request), target, job_id, state = *app] {
          // An import still waiting at shutdown is closed with a line and a result, so a polling
          // client sees it end.
          if (ops::IMPORT_QUEUE().stopping()) {
            ops::log_import_progress(job_id, "Import cancelled: the server is shutting down.");
            ops::IMPORT_JOBS().finish(job_id, "danger");
            return;
          }
          run_import_task(request, target, job_id, state);
        });
        if (!queued) {
          // Registered only so that the import could report from its first
          // line; a refused one leaves no job behind.
          ops::IMPORT_JOBS().erase(job_id);
          return json_answer(429, {{"error", "Import queue is full, try again later."}});
        }
        return json_answer(200, {{"jobId", job_id}});
      },
      RouteOptions{BodyUse::Json, false, {}});
  routes.route("GET", "/api/import/log/{job_id}", [](const RequestContext& ctx) {
    // An unknown id is answered as a finished job with result "danger" and status 200, which lets
    // a polling client stop without a special case.
    const auto job = ops::import_job_or_missing(ctx.param("job_id").value_or(""));
    return json_answer(200, {{"done", job.done}, {"lines", job.lines}, {"result_type", job.result_type}});
  });
}

}  // namespace orvo::server
