// Job submission: one named job to the process manager, reused while a job
// of that name is still on its way.
//
// `run_job_on_thread` lists the jobs of the name (job.list, at most 20) and
// reuses the first one in an active phase (pending, waiting, running,
// retrying); a finished job, succeeded or not, is never reused, so a later
// build or publish runs again. Otherwise it creates the job (job.create) with
// the script as its shell command line and, with the time-out switch on,
// timeout_ms 600000. It answers the JSON-RPC request itself.
//
// There is no lock around list-then-create: two identical requests at the
// same moment may both create a job.
//
// Thread safety: any number of calls at once; each has its own client and
// outcome. Runs on the calling blocking-pool thread and is refused elsewhere
// (call_thread.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "openrpc/rpc_response.hpp"

namespace orvo::proc_sdk {

inline constexpr std::int64_t kDocsJobTimeoutMs = 600000;
inline constexpr std::int64_t kJobListLimit = 20;

struct ProcJobArgs {
  std::string socket_path;
  std::string job_name;
  std::string script;
  std::optional<std::int64_t> timeout_ms;  // 600000, or none
  std::vector<std::string> tags;           // sent only when not empty
};

// The job id, or the failure text ("job.list failed: ...").
core::Result<std::int64_t, std::string> run_proc_job(const ProcJobArgs& args);

// The answer {"job_id":"<id>"} (the id as a decimal string), or error -32000
// with the failure text.
openrpc::RpcResponse run_job_on_thread(const openrpc::Value& request_id, ProcJobArgs args);

}  // namespace orvo::proc_sdk
