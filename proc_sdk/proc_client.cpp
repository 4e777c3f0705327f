/*
 * Binds each manager method name to its input and result types over one RPC client. Errors from
 * connecting, the exchange or reading the result pass to the caller unchanged.
 */
#include "proc_sdk/proc_client.hpp"

namespace orvo::proc_sdk {

core::Result<ProcClient, RpcClientError> ProcClient::connect(std::string_view socket_path,
                                                             std::chrono::milliseconds timeout) {
  ORVO_ASSIGN_OR_RETURN(auto rpc, openrpc::rpc_connect_unix(socket_path));
  // Set after the probe has finished, so this limit governs the later calls and not the probe
  // itself.
  rpc.set_timeout(timeout);
  return ProcClient(std::move(rpc));
}

core::Result<JobListOutput, RpcClientError> ProcClient::job_list(const JobListInput& input) const {
  return openrpc::rpc_call<JobListOutput>(rpc_, "job.list", input);
}

core::Result<JobCreateOutput, RpcClientError> ProcClient::job_create(const JobCreateInput& input) const {
  return openrpc::rpc_call<JobCreateOutput>(rpc_, "job.create", input);
}

core::Result<JobStatusOutput, RpcClientError> ProcClient::job_status(const JobStatusInput& input) const {
  return openrpc::rpc_call<JobStatusOutput>(rpc_, "job.status", input);
}

core::Result<JobLogsOutput, RpcClientError> ProcClient::job_logs(const JobLogsInput& input) const {
  return openrpc::rpc_call<JobLogsOutput>(rpc_, "job.logs", input);
}

core::Result<std::vector<std::string>, RpcClientError> ProcClient::logs_get(const LogsGetInput& input) const {
  // LogLines exists to read the bare array; callers get only its vector, moved out because a
  // returned member is not moved implicitly.
  ORVO_ASSIGN_OR_RETURN(auto lines, openrpc::rpc_call<LogLines>(rpc_, "logs.get", input));
  return std::move(lines.lines);
}

}  // namespace orvo::proc_sdk
