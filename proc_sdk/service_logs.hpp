// proc_logs_get_blocking: the last log lines of a service that the process
// manager runs (the admin API shows this server's own, "orvo_books_server").
//
// One logs.get exchange with `name` and `lines` both sent. Every failure
// (no manager, a JSON-RPC error, a reply of the wrong shape, no answer in
// time) collapses into none, with no text and no log; an empty list is a
// success with no lines.
//
// Thread safety: any thread that may block (never a listener's I/O thread,
// where it is refused with none); calls share nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::proc_sdk {

std::optional<std::vector<std::string>> proc_logs_get_blocking(std::string_view socket_path,
                                                               std::string_view service_name,
                                                               std::int64_t lines);

}  // namespace orvo::proc_sdk
