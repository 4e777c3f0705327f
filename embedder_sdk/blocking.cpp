/*
 * Picks a bridge's form from the thread that creates it, and holds the check that block_on makes
 * before it starts the operation.
 */
#include "embedder_sdk/blocking.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/http/blocking_pool.hpp"
#include "core/http/server.hpp"

namespace orvo::embedder_sdk {

core::Result<BlockingRuntime, core::IoError> BlockingRuntime::create() {
  // Fixed here, not looked up again later.
  return BlockingRuntime(core::http::BlockingPool::on_pool_thread() ? Form::Current : Form::Owned);
}

void BlockingRuntime::refuse_on_io_thread() {
  if (core::http::on_io_thread()) {
    std::fputs("BlockingRuntime::block_on called on an I/O thread\n", stderr);
    std::abort();
  }
}

}  // namespace orvo::embedder_sdk
