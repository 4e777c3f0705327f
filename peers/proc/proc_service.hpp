// ProcService: the JSON-RPC 2.0 face of the process-manager stand-in, the
// five methods the server relies on: job.list, job.create, job.status,
// job.logs and logs.get, one request per POST /rpc.
//
// Faults are answered with the standard codes (-32700 unreadable JSON,
// -32600 not a request, -32601 unknown method, -32602 bad params) and
// -32001 for a job id that does not exist.
//
// Thread safety: `handle_http` may run on many threads at once; the manager
// does the locking.
#pragma once

#include <string>
#include <string_view>

#include "core/http/server.hpp"
#include "peers/proc/proc_manager.hpp"

namespace orvo::peers {

class ProcService {
 public:
  explicit ProcService(ProcManager& manager) : manager_(manager) {}

  // One request body to its answer text.
  std::string handle_body(std::string_view body);
  // POST /rpc; other paths 404, other methods 405.
  core::http::Response handle_http(const core::http::Request& request);

 private:
  ProcManager& manager_;
};

}  // namespace orvo::peers
