/*
 * Turns the docs calls into jobs for the process manager and reports how such a job went. A
 * submitting method checks its parameters, builds one shell command line for the docs tool with
 * the caller's texts quoted, derives a job name from the inputs and hands both to the shared
 * submit step. The status call later finds the built site from the job's tag or, failing that,
 * from its name. Name prefixes, tag and the reading of both therefore have to change together.
 */
#include "proc_sdk/docs_methods.hpp"

#include <system_error>

#include "core/hash/hash.hpp"
#include "core/text/base64url.hpp"
#include "core/text/utf8.hpp"
#include "proc_sdk/call_thread.hpp"
#include "proc_sdk/job_submit.hpp"
#include "proc_sdk/proc_client.hpp"

namespace orvo::proc_sdk {

namespace fs = std::filesystem;
using core::Err;
using openrpc::kInvalidParams;
using openrpc::kServerError;

namespace {

// A text parameter counts only as a JSON string; a flag only as a boolean.
std::optional<std::string> text_param(const Value& params, std::string_view key) {
  // Positional params have no keys, so a named lookup in them finds nothing.
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Anything but a JSON true is false: the text "true" or the number 1 does not set the flag and is
// not reported either.
bool flag_param(const Value& params, std::string_view key) {
  if (!params.is_object()) return false;
  auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> required_text(const Value& params, std::string_view key) {
  auto v = text_param(params, key);
  // An empty text is treated as missing, and the message of `missing` covers both cases.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

RpcResponse invalid_params(const Value& id, std::string_view text) {
  return RpcResponse::failure(id, kInvalidParams, "Invalid params: " + std::string(text));
}

RpcResponse missing(const Value& id, std::string_view key) {
  return invalid_params(id, "missing or empty '" + std::string(key) + "' parameter");
}

std::string path_text(const fs::path& p) { return core::utf8_lossy(p.native()); }

// Quoted, so a tool path with spaces remains one word of the command line.
std::string tool(const DocsContext& ctx) { return shell_quote(path_text(ctx.docs_tool)); }

const char* bool_text(bool b) { return b ? "true" : "false"; }

RpcResponse submit(const Value& id, const DocsContext& ctx, std::string job_name, std::string script,
                   bool with_timeout, std::optional<std::string> site_path = std::nullopt) {
  ProcJobArgs args;
  args.socket_path = ctx.proc_socket;
  args.job_name = std::move(job_name);
  args.script = std::move(script);
  // Left unset otherwise, so the job carries no time limit.
  if (with_timeout) args.timeout_ms = kDocsJobTimeoutMs;
  // Writes the tag that tagged_site_path reads back. An empty path gets no tag, just as the reader
  // skips a tag with nothing after the prefix.
  if (site_path && !site_path->empty()) args.tags.push_back(std::string(kDocsPathTag) + *site_path);
  return run_job_on_thread(id, std::move(args));
}

// A path method of the shape "<tool> <sub> --path <path>".
RpcResponse path_only(const Value& id, const Value& params, const DocsContext& ctx, std::string_view method,
                      std::string_view subcommand) {
  auto path = required_text(params, "path");
  if (!path) return missing(id, "path");
  std::string script = tool(ctx) + " " + std::string(subcommand) + " --path " + shell_quote(*path);
  // The method name with its underscores goes into the job name, while the tool is given the
  // hyphenated subcommand.
  return submit(id, ctx, docs_job_name(method, {*path}), std::move(script), true);
}

// docs.publish and docs.publishDev: path before name.
RpcResponse publish(const Value& id, const Value& params, const DocsContext& ctx, std::string_view method,
                    std::string_view subcommand) {
  // Checked in this order, so when both are missing the answer names the path.
  auto path = required_text(params, "path");
  if (!path) return missing(id, "path");
  auto name = required_text(params, "name");
  if (!name) return missing(id, "name");
  std::string script = tool(ctx) + " " + std::string(subcommand) + " --path " + shell_quote(*path) + " --name " +
                       shell_quote(*name);
  return submit(id, ctx, docs_job_name(method, {*path, *name}), std::move(script), true);
}

// A signed 64-bit decimal: optional sign, then digits only, within range.
std::optional<std::int64_t> parse_job_id(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches an empty text as well as a lone sign. A second sign, as in "+-5", fails the digit test
  // below.
  if (text.empty()) return std::nullopt;
  // Accumulated negatively so that the most negative value fits.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests whether the next step still fits before taking it. For d = 8 the bound is
    // -922337203685477580, and that value gives exactly INT64_MIN; for d = 9 the bound is one
    // higher, so the same value is refused.
    if (value < (INT64_MIN + d) / 10) return std::nullopt;
    // "12" goes 0, -1, -12 and is turned to 12 at the end.
    value = value * 10 - d;
  }
  if (!negative) {
    // The lowest value has no positive counterpart, so 9223372036854775808 is out of range without
    // a minus sign.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<std::string> tagged_site_path(const JobStatusOutput& status) {
  if (!status.tags) return std::nullopt;
  for (const auto& tag : *status.tags) {
    if (tag.starts_with(kDocsPathTag) && tag.size() > kDocsPathTag.size()) return tag.substr(kDocsPathTag.size());
  }
  return std::nullopt;
}

// Where a finished job left its site, from the path it was given or, for jobs
// that carry none, from its name.
std::optional<fs::path> output_path_of(const JobStatusOutput& status, const fs::path& cache_dir) {
  // The tag goes first because a site may have been placed outside the cache, where its name would
  // not lead. The status must have a name; the caller checks that.
  if (auto site = tagged_site_path(status)) return fs::path(*site) / "build";
  const std::string& name = *status.name;
  for (std::string_view prefix : {"docs_new_", "docs_generate_"}) {
    // What follows the prefix is the hash that also names the folder in the cache.
    if (name.starts_with(prefix)) return cache_dir / name.substr(prefix.size()) / "build";
  }
  if (name.starts_with("docs_build_")) {
    // Build jobs carry the path itself: "docs_build_L3Nydi9h" decodes to "/srv/a" and gives
    // "/srv/a/build". A name that does not decode to valid UTF-8 yields no path, since the result
    // goes into JSON text.
    auto decoded = core::base64url_decode(std::string_view(name).substr(std::string_view("docs_build_").size()));
    if (!decoded || !core::is_valid_utf8(*decoded)) return std::nullopt;
    return fs::path(*decoded) / "build";
  }
  // Other jobs, such as template or publish ones, have no output path to report.
  return std::nullopt;
}

}  // namespace

// Within single quotes the shell expands nothing, so only the quote itself needs care.
std::string shell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') {
      // Closes the quoted text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// The same inputs in the same order give the same name. rpc_docs_new also uses the hash as a
// folder name, so a change to the scheme moves its default folders.
std::string docs_job_name(std::string_view method, const std::vector<std::string>& inputs) {
  std::string suffix;
  if (inputs.size() == 1) {
    suffix = core::hash_parts(inputs);
  } else {
    std::vector<std::string> framed;
    framed.reserve(inputs.size());
    // The length in front keeps the borders between inputs apart: "ab", "c" becomes "2:ab", "1:c",
    // while "a", "bc" becomes "1:a", "2:bc".
    for (const auto& in : inputs) framed.push_back(std::to_string(in.size()) + ":" + in);
    suffix = core::hash_parts(framed);
  }
  return "docs_" + std::string(method) + "_" + suffix;
}

// Also used when the status of a finished job is asked for, so a mere query can create the folder.
fs::path docusaurus_cache_dir(const fs::path& libraries_dir) {
  fs::path dir = libraries_dir / ".docusaurus_cache";
  std::error_code ec;
  fs::create_directories(dir, ec);  // a later write reports a real problem
  return dir;
}

RpcResponse rpc_docs_new(const Value& id, const Value& params, const DocsContext& ctx) {
  auto name = required_text(params, "name");
  if (!name) return missing(id, "name");
  const auto given_path = text_param(params, "path");  // an empty one counts as given
  const bool force = flag_param(params, "force");
  // Worked out before the path, because the default folder is named after the hash in it.
  const std::string job_name = docs_job_name("new", {*name, given_path.value_or(""), bool_text(force)});
  std::string path = given_path ? *given_path
                                : path_text(docusaurus_cache_dir(ctx.libraries_dir) /
                                            job_name.substr(std::string_view("docs_new_").size()));
  std::string script = tool(ctx) + " new --name " + shell_quote(*name) + " --path " + shell_quote(path) +
                       (force ? " --force" : "");
  // The path is passed along as a tag, so the status call can find the site wherever it was put.
  return submit(id, ctx, job_name, std::move(script), true, path);
}

// Takes the path as first positional value, as `path`, or through `book_id`. `path` wins over
// `book_id`, and an empty one is refused without trying the book.
RpcResponse rpc_docs_generate(const Value& id, const Value& params, const DocsContext& ctx) {
  constexpr std::string_view kMissing = "missing 'path' or 'book_id' parameter";
  constexpr std::string_view kEmpty = "'path' must not be empty";
  std::optional<std::string> path;
  if (params.is_array()) {
    if (params.empty() || !params[0].is_string()) return invalid_params(id, kMissing);
    path = params[0].get<std::string>();
    if (path->empty()) return invalid_params(id, kEmpty);
  } else {
    path = text_param(params, "path");
    if (path && path->empty()) return invalid_params(id, kEmpty);
    if (!path) {
      auto book = text_param(params, "book_id");
      if (!book) return invalid_params(id, kMissing);
      // With no lookup set, each book counts as not found.
      auto folder = ctx.find_book_folder ? ctx.find_book_folder(*book) : std::nullopt;
      if (!folder) return invalid_params(id, "book not found: " + *book);
      path = path_text(*folder);
    }
  }
  // A path that looks like an option goes after "--", so the tool takes it
  // as the path and never as a switch.
  std::string script = tool(ctx) + " generate " + (path->starts_with('-') ? "-- " : "") + shell_quote(*path);
  return submit(id, ctx, docs_job_name("generate", {*path}), std::move(script), true, *path);
}

RpcResponse rpc_docs_install_template(const Value& id, const Value& params, const DocsContext& ctx) {
  auto path = required_text(params, "path");
  if (!path) return missing(id, "path");
  const bool reset = flag_param(params, "reset");
  std::string script = tool(ctx) + " install-template --path " + shell_quote(*path) + (reset ? " --reset" : "");
  // The flag is part of the name, so a run with reset and one without have different job names.
  return submit(id, ctx, docs_job_name("install_template", {*path, bool_text(reset)}), std::move(script), true);
}

RpcResponse rpc_docs_update_template(const Value& id, const Value& params, const DocsContext& ctx) {
  return path_only(id, params, ctx, "update_template", "update-template");
}

RpcResponse rpc_docs_build(const Value& id, const Value& params, const DocsContext& ctx) {
  auto path = required_text(params, "path");
  if (!path) return missing(id, "path");
  std::string script = tool(ctx) + " build --path " + shell_quote(*path);
  // The path is encoded and not hashed, because output_path_of has to get it back from the name;
  // no tag is passed here. base64url uses only letters, digits, '-' and '_'.
  return submit(id, ctx, "docs_build_" + core::base64url_encode(*path), std::move(script), true);
}

RpcResponse rpc_docs_dev(const Value& id, const Value& params, const DocsContext& ctx) {
  auto path = required_text(params, "path");
  if (!path) return missing(id, "path");
  const std::string host = text_param(params, "host").value_or("localhost");
  // Kept when the params are positional or hold no usable port.
  std::int64_t port = 3000;
  if (params.is_object()) {
    auto it = params.find("port");
    // Integers only (a negative one, a fraction or a text keeps the default).
    const bool non_negative = it != params.end() && (it->is_number_unsigned() ||
                                                     (it->is_number_integer() && it->get<std::int64_t>() >= 0));
    // Compared as unsigned, so a number past the signed range is refused too and does not turn
    // negative. 65535 passes, 65536 does not.
    if (non_negative) {
      // A port past 16 bits cannot be served; say so rather than guess one.
      if (it->get<std::uint64_t>() > 65535) return invalid_params(id, "'port' must be at most 65535");
      port = static_cast<std::int64_t>(it->get<std::uint64_t>());
    }
  }
  const std::string port_text = std::to_string(port);
  std::string script = tool(ctx) + " dev --path " + shell_quote(*path) + " --host " + shell_quote(host) +
                       " --port " + port_text;
  // Submitted without a time limit, unlike the other docs jobs, so the dev server is not ended by
  // a deadline.
  return submit(id, ctx, docs_job_name("dev", {*path, host, port_text}), std::move(script), false);
}

RpcResponse rpc_docs_publish(const Value& id, const Value& params, const DocsContext& ctx) {
  return publish(id, params, ctx, "publish", "publish");
}

RpcResponse rpc_docs_publish_dev(const Value& id, const Value& params, const DocsContext& ctx) {
  return publish(id, params, ctx, "publish_dev", "publish-dev");
}

// Folds the manager's phases into four states: retrying counts as running and cancelled as failed.
// A missing or unknown phase reads as pending.
std::string_view docs_job_state(const std::optional<std::string>& phase) {
  if (!phase) return "pending";
  if (*phase == JobPhase::kRunning || *phase == JobPhase::kRetrying) return "running";
  if (*phase == JobPhase::kSucceeded) return "done";
  if (*phase == JobPhase::kFailed || *phase == JobPhase::kCancelled) return "failed";
  return "pending";
}

// Blocks on the process manager, so it belongs on a pool thread. An error means the state could
// not be learned; a job that failed is a normal result with state "failed".
core::Result<Value, std::string> fetch_docs_job_status(const DocsContext& ctx, std::int64_t job_id) {
  auto client = ProcClient::connect(ctx.proc_socket);
  if (!client.ok()) return Err{"orvo_proc connect failed: " + client.error().to_string()};
  auto status = client->job_status(JobStatusInput{job_id});
  if (!status.ok()) return Err{"job.status failed: " + status.error().to_string()};

  Value out = Value::object();
  const std::string_view state = docs_job_state(status->phase);
  out["state"] = std::string(state);
  // output_path_of reads the name without testing it, so this condition has to stay.
  if (state == "done" && status->name) {
    const fs::path cache_dir = docusaurus_cache_dir(ctx.libraries_dir);
    if (auto p = output_path_of(status.value(), cache_dir)) out["output_path"] = path_text(*p);
  }
  if (state == "failed") {
    // The logs only explain a failure; a failed fetch leaves the state alone.
    auto logs = client->job_logs(JobLogsInput{job_id, 10});
    if (logs.ok()) {
      std::string text;
      bool first = true;
      // Joins the last ten lines with newlines. The flag, and not an empty text, marks the first
      // entry, so a blank first line keeps its place: "" and "x" give a newline and then "x".
      for (const auto& entry : logs->value) {
        if (!entry.line) continue;
        if (!first) text.push_back('\n');
        text += *entry.line;
        first = false;
      }
      if (!text.empty()) out["error"] = std::move(text);
    }
  }
  return out;
}

RpcResponse rpc_docs_job_status(const Value& id, const Value& params, const DocsContext& ctx) {
  const Value* given = nullptr;
  if (params.is_object()) {
    auto it = params.find("job_id");
    if (it != params.end()) given = &*it;
  } else if (params.is_array() && !params.empty()) {
    given = &params[0];
  }
  // The id must be a JSON string: "42" is taken, the bare number 42 is refused.
  if (given == nullptr || !given->is_string() || given->get_ref<const std::string&>().empty()) {
    return invalid_params(id, "missing or empty 'job_id' parameter");
  }
  const std::string& text = given->get_ref<const std::string&>();
  auto job_id = parse_job_id(text);
  if (!job_id) {
    return invalid_params(id, "'job_id' must be a numeric orvo_proc job id (got " + core::quote_debug(text) + ")");
  }
  // Tested after the parameters, so bad ones are reported on any thread, but before anything can
  // block.
  if (!blocking_runtime_current()) return RpcResponse::failure(id, kServerError, std::string(kNoRuntimeMessage));
  // Runs in place, so capturing locals by reference holds. The outcome has two layers: none when
  // the call threw, otherwise a result that may itself be an error. Both end as server errors.
  auto outcome = run_proc_call([&] { return fetch_docs_job_status(ctx, *job_id); });
  if (!outcome) return RpcResponse::failure(id, kServerError, std::string(kCallThreadPanicked));
  if (!outcome->ok()) return RpcResponse::failure(id, kServerError, outcome->error());
  return RpcResponse::success(id, std::move(*outcome).value());
}

}  // namespace orvo::proc_sdk
