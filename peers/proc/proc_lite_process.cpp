/*
 * Spawns the manager and polls its socket until a connection succeeds, for ten seconds at most.
 */
#include "core/testing/hermetic.hpp"
#include "peers/proc/proc_lite_process.hpp"

#include <chrono>
#include <thread>

#include "openrpc/transport.hpp"

namespace orvo::peers {

core::Result<std::unique_ptr<ProcLiteProcess>, std::string> ProcLiteProcess::start(const std::string& binary,
                                                                                   const std::string& socket_path) {
  core::ChildOutput output;
  // Nothing is read from the child's output: a successful connection is the sign that it is ready.
  output.capture_stdout = false;
  auto child = core::ChildProcess::spawn({binary, "--socket", socket_path}, core::testing::hermetic(), output);
  if (!child.ok()) return core::Err{"cannot start " + binary + ": " + child.error().to_string()};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!openrpc::rpc_connect_unix(socket_path).ok()) {
    // A child that failed at its start, on a bad socket path for example, is reported at once and
    // not after the full ten seconds.
    if (!child->running()) return core::Err{binary + " ended before it listened"};
    if (std::chrono::steady_clock::now() > deadline) return core::Err{binary + " did not listen within 10 s"};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The constructor is private, so std::make_unique cannot be used.
  return std::unique_ptr<ProcLiteProcess>(new ProcLiteProcess(std::move(child).value(), socket_path));
}

}  // namespace orvo::peers
