// admin.export: the public collections.exportToDir, run in-process through
// the public dispatcher on behalf of an administrator.
#include <chrono>

#include <fmt/format.h>

#include "core/logger/logger.hpp"
#include "os/git/git_url.hpp"
#include "server/admin/admin_dispatch.hpp"

namespace orvo::server::admin {

// Checks the parameters, sends a JSON-RPC request through the hook and turns the answer back into
// a result or a MethodError. Parameters are checked before the hook, so a bad call gets its
// parameter error even when no dispatcher is set.
MethodOutcome admin_export(const std::shared_ptr<const AppState>& app, const AdminRuntime& runtime,
                           const Value& params) {
  constexpr std::string_view kSource = "orvo_books.server";
  auto destination = text_param(params, "destination");
  if (!destination) return core::Err{invalid_params("Missing 'destination' parameter")};
  const auto path = text_param(params, "path");
  const auto git_url =
      param(params, "gitUrl") != nullptr ? text_param(params, "gitUrl") : text_param(params, "git_url");
  // A value that is not a boolean counts as absent, so "pull": "yes" still means true.
  const bool pull = bool_param(params, "pull").value_or(true);
  const bool reset = bool_param(params, "reset").value_or(false);
  if (!path && !git_url) return core::Err{invalid_params("At least one of 'path' or 'gitUrl' is required")};
  if (!runtime.hooks.handle_rpc_request)
    return core::Err{internal_error("Export is not available: no public dispatcher")};

  // With both sources given, the log names the URL, while the request below carries both.
  // Redaction comes first so that a password in the URL stays out of the log.
  const std::string source = os::redact_url_credentials(git_url ? *git_url : *path);
  core::console_log(kSource, core::LogLevel::Info,
                    fmt::format("[export] Export collections from '{}' to '{}'", source, *destination));
  const auto start = std::chrono::steady_clock::now();

  Value inner_params{{"destination", *destination}, {"pull", pull}, {"reset", reset}};
  // An absent source is left out of the inner request rather than sent as null.
  if (path) inner_params["path"] = *path;
  if (git_url) inner_params["gitUrl"] = *git_url;
  const Value request{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "collections.exportToDir"}, {"params", inner_params}};
  const std::string answer_text = runtime.hooks.handle_rpc_request(app, core::json::dump(request));
  auto parsed = core::json::parse(answer_text);
  const Value answer = parsed.ok() && parsed->is_object() ? std::move(parsed).value() : Value::object();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();

  if (auto err = answer.find("error"); err != answer.end()) {
    // This text stays when the error is not an object or its message is not a string.
    std::string message = "Export failed";
    if (err->is_object()) {
      if (auto m = err->find("message"); m != err->end() && m->is_string()) message = m->get<std::string>();
    }
    // The message can quote the source, so it is redacted once, ahead of both the log line and the
    // reply.
    message = os::redact_url_credentials(message);
    core::console_log(kSource, core::LogLevel::Error, fmt::format("[export] Failed after {}ms: {}", ms, message));
    // The public method's own code and message reach the admin caller.
    const std::int32_t code =
        err->is_object() && err->contains("code") && (*err)["code"].is_number_integer() ? (*err)["code"].get<std::int32_t>() : -32603;
    return core::Err{MethodError{code, message}};
  }
  core::console_log(kSource, core::LogLevel::Info,
                    fmt::format("[export] Export complete to '{}' in {}ms", *destination, ms));
  auto result = answer.find("result");
  return result != answer.end() ? *result : Value::object();
}

}  // namespace orvo::server::admin
