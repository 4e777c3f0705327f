/*
 * Opens a client connection for each call, sends one log request and moves the lines out of the
 * reply, stopping at the first step that fails.
 */
#include "proc_sdk/service_logs.hpp"

#include "core/http/server.hpp"
#include "proc_sdk/proc_client.hpp"

namespace orvo::proc_sdk {

std::optional<std::vector<std::string>> proc_logs_get_blocking(std::string_view socket_path,
                                                               std::string_view service_name,
                                                               std::int64_t lines) {
  // Tested before connecting, so a refused call opens no connection.
  if (core::http::on_io_thread()) return std::nullopt;
  auto client = ProcClient::connect(socket_path);
  if (!client.ok()) return std::nullopt;
  auto got = client->logs_get(LogsGetInput{std::string(service_name), lines});
  if (!got.ok()) return std::nullopt;
  return std::move(got).value();
}

}  // namespace orvo::proc_sdk
