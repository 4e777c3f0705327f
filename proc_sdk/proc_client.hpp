// ProcClient: the client of the process manager orvo_proc, one JSON-RPC
// client on the manager's Unix socket with its five calls.
//
// Each call is one exchange over a connection of its own; a reply carrying
// `error` is an Rpc failure whatever `result` holds, a reply with neither is
// InvalidResponse, and a result of the wrong shape is Deserialization
// ("Failed to deserialize result: ..."). Nothing is retried.
//
// Every call is bounded by kProcCallTimeout: a manager that accepts but never
// answers must not pin the server's pool threads, so such a call fails with
// the transport's Timeout error.
//
// Thread safety: calls share only the transport's atomic request counter, so
// one client may serve several threads at once.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "openrpc/transport.hpp"
#include "proc_sdk/job_records.hpp"

namespace orvo::proc_sdk {

using openrpc::RpcClientError;

inline constexpr std::chrono::milliseconds kProcCallTimeout{30000};

class ProcClient {
 public:
  // Probes the socket once (rpc_connect_unix) and makes the client.
  static core::Result<ProcClient, RpcClientError> connect(
      std::string_view socket_path, std::chrono::milliseconds timeout = kProcCallTimeout);

  core::Result<JobListOutput, RpcClientError> job_list(const JobListInput& input) const;
  core::Result<JobCreateOutput, RpcClientError> job_create(const JobCreateInput& input) const;
  core::Result<JobStatusOutput, RpcClientError> job_status(const JobStatusInput& input) const;
  core::Result<JobLogsOutput, RpcClientError> job_logs(const JobLogsInput& input) const;
  core::Result<std::vector<std::string>, RpcClientError> logs_get(const LogsGetInput& input) const;

  const openrpc::RpcClient& rpc() const { return rpc_; }

 private:
  explicit ProcClient(openrpc::RpcClient rpc) : rpc_(std::move(rpc)) {}
  openrpc::RpcClient rpc_;
};

}  // namespace orvo::proc_sdk
