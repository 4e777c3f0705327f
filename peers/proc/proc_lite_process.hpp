// ProcLiteProcess: a running orvo_proc_lite child for tests and benchmarks,
// on a socket the caller names (inside a temporary directory). Started with
// an argument vector; ready once the socket accepts; stopped (SIGTERM, which
// also ends its running jobs, then reaped) when the object goes. One owner
// thread.
#pragma once

#include <memory>
#include <string>

#include "core/base/result.hpp"
#include "core/process/run.hpp"

namespace orvo::peers {

class ProcLiteProcess {
 public:
  static core::Result<std::unique_ptr<ProcLiteProcess>, std::string> start(const std::string& binary,
                                                                           const std::string& socket_path);
  ProcLiteProcess(const ProcLiteProcess&) = delete;
  ProcLiteProcess& operator=(const ProcLiteProcess&) = delete;

  const std::string& socket_path() const { return socket_; }

 private:
  ProcLiteProcess(core::ChildProcess child, std::string socket) : child_(std::move(child)), socket_(std::move(socket)) {}
  core::ChildProcess child_;
  std::string socket_;
};

}  // namespace orvo::peers
