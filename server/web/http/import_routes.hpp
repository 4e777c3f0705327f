// Import routes: POST /api/import starts an import in the background under a
// new job id; GET /api/import/log/{job_id} reports the job for polling.
//
// Jobs live in the process-wide IMPORT_JOBS map of the library operations;
// these handlers hold its lock only for single inserts and copies. Several
// imports may run at once, each on its own detached thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "library/ops/import_jobs.hpp"
#include "server/app_state.hpp"
#include "server/router.hpp"

namespace orvo::server {

struct ImportRequest {
  std::string source_type = "git";
  std::string git_url;
  std::string local_path;
  std::string namespace_ = "default";
  std::string new_namespace;
  std::string code_root;
  bool pull = true;
  bool reset = false;
  bool push_ai = true;
};

// Members of the wrong type take their defaults, as does every member of a
// body that is not an object.
ImportRequest read_import_request(const core::json::Value& body);

// SipHash-1-3 (zero key) of the source's bytes, 0xFF, the seconds (64-bit)
// and nanoseconds (32-bit) of `now`, little-endian, as lower-case hex.
std::string import_job_id(std::string_view source, std::chrono::system_clock::time_point now);

// The steps around one import: its outcome line, the refresh of the book
// list and library names after a success, and the finish of the job, also
// when `import` throws.
void finish_import_job(const std::string& job_id, const AppState& state,
                       const std::function<library::ops::ImportOutcome()>& import);

// The background import: runs it, refreshes the book list and library names
// after a success and finishes the job, also when the import itself fails.
void run_import_task(const ImportRequest& request, const std::string& target, const std::string& job_id,
                     const AppState& state);

void register_import_routes(RouterBuilder& routes, std::shared_ptr<const AppState> app);

}  // namespace orvo::server
