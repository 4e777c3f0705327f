/*
 * Finds or creates a job and turns the outcome into a JSON-RPC answer. run_proc_job makes its
 * blocking calls over one client and returns at the first failure, prefixed with the step that
 * failed. run_job_on_thread wraps it, checking for a blocking runtime before anything is sent.
 */
#include "proc_sdk/job_submit.hpp"

#include "proc_sdk/call_thread.hpp"
#include "proc_sdk/proc_client.hpp"

namespace orvo::proc_sdk {

using core::Err;

core::Result<std::int64_t, std::string> run_proc_job(const ProcJobArgs& args) {
  auto client = ProcClient::connect(args.socket_path);
  if (!client.ok()) return Err{"orvo_proc connect failed: " + client.error().to_string()};

  JobListInput list;
  list.filter.emplace();
  list.filter->action_id = args.job_name;
  list.filter->limit = kJobListLimit;
  auto listed = client->job_list(list);
  if (!listed.ok()) return Err{"job.list failed: " + listed.error().to_string()};
  if (listed->jobs) {
    for (const auto& job : *listed->jobs) {
      // An active job without an id is passed over, not treated as a match, because there would be
      // nothing to return.
      if (job.phase && is_active_phase(*job.phase) && job.id) return *job.id;
    }
  }

  JobCreateInput create;
  create.spec.name = args.job_name;
  create.spec.script = args.script;
  create.spec.timeout_ms = args.timeout_ms;
  if (!args.tags.empty()) create.spec.tags = args.tags;
  auto created = client->job_create(create);
  if (!created.ok()) return Err{"job.create failed: " + created.error().to_string()};
  // The id is optional in the reply, so a create that succeeded can still lack one.
  if (!created->id) return Err{std::string("orvo_proc did not return a job id")};
  return *created->id;
}

openrpc::RpcResponse run_job_on_thread(const openrpc::Value& request_id, ProcJobArgs args) {
  if (!blocking_runtime_current()) {
    return openrpc::RpcResponse::failure(request_id, openrpc::kServerError, std::string(kNoRuntimeMessage));
  }
  auto outcome = run_proc_call([&args] { return run_proc_job(args); });
  // An empty outcome means the call ended by an exception; an ordinary failure arrives inside it
  // and is handled next.
  if (!outcome) {
    return openrpc::RpcResponse::failure(request_id, openrpc::kServerError, std::string(kCallThreadPanicked));
  }
  if (!outcome->ok()) return openrpc::RpcResponse::failure(request_id, openrpc::kServerError, outcome->error());
  openrpc::Value result = openrpc::Value::object();
  result["job_id"] = std::to_string(outcome->value());
  return openrpc::RpcResponse::success(request_id, std::move(result));
}

}  // namespace orvo::proc_sdk
