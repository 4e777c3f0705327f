/*
 * Answers from the HTTP server's pool whether blocking is allowed here.
 */
#include "proc_sdk/call_thread.hpp"

#include "core/http/blocking_pool.hpp"

namespace orvo::proc_sdk {

bool blocking_runtime_current() { return core::http::BlockingPool::on_pool_thread(); }

}  // namespace orvo::proc_sdk
