// The documentation methods of /rpc: docs.new, docs.generate,
// docs.installTemplate, docs.updateTemplate, docs.build, docs.dev,
// docs.publish, docs.publishDev and docs.jobStatus.
//
// None of them runs the documentation tool in this process. Each turns its
// params into one shell command line for orvo_docs (every text through
// shell_quote, the tool path included) and a job name that is the same for
// the same params, and submits both to the process manager (job_submit.hpp).
// docs.jobStatus reads such a job back. Every handler returns the complete
// JSON-RPC answer: -32602 for its params, -32000 for everything after them.
//
// The server supplies the context; the book lookup of docs.generate comes in
// as a function so that this layer needs nothing of the libraries.
//
// Thread safety: handlers may run on many blocking-pool threads at once; the
// context is read only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "openrpc/rpc_response.hpp"

namespace orvo::proc_sdk {

using openrpc::RpcResponse;
using openrpc::Value;

struct DocsContext {
  std::filesystem::path docs_tool;      // the orvo_docs program, first word of every command line
  std::string proc_socket;              // the process manager's socket
  std::filesystem::path libraries_dir;  // the books root
  // The folder holding the book.json of the exported book of that name, or
  // none when no library has it.
  std::function<std::optional<std::filesystem::path>(std::string_view book_name)> find_book_folder;
};

// "'" + text with every "'" as "'\''" + "'".
std::string shell_quote(std::string_view text);

// "docs_<method>_" + 16 hex digits of the inputs. A single input is hashed as
// it stands; with several, each is length-prefixed first, so ("ab", "c") and
// ("a", "bc") name different jobs.
std::string docs_job_name(std::string_view method, const std::vector<std::string>& inputs);

// <books root>/.docusaurus_cache, created with its parents (failures ignored).
std::filesystem::path docusaurus_cache_dir(const std::filesystem::path& libraries_dir);

// The tag under which a job carries the site path it was given, so its status
// can name the right build folder.
inline constexpr std::string_view kDocsPathTag = "docs_path:";

RpcResponse rpc_docs_new(const Value& id, const Value& params, const DocsContext& ctx);
RpcResponse rpc_docs_generate(const Value& id, const Value& params, const DocsContext& ctx);
RpcResponse rpc_docs_install_template(const Value& id, const Value& params, const DocsContext& ctx);
RpcResponse rpc_docs_update_template(const Value& id, const Value& params, const DocsContext& ctx);
RpcResponse rpc_docs_build(const Value& id, const Value& params, const DocsContext& ctx);
RpcResponse rpc_docs_dev(const Value& id, const Value& params, const DocsContext& ctx);
RpcResponse rpc_docs_publish(const Value& id, const Value& params, const DocsContext& ctx);
RpcResponse rpc_docs_publish_dev(const Value& id, const Value& params, const DocsContext& ctx);

// {"error"?, "output_path"?, "state"}: the job's phase folded into pending,
// running, done or failed; where a finished new, generate or build job left
// its site; the last log lines of a failed job.
RpcResponse rpc_docs_job_status(const Value& id, const Value& params, const DocsContext& ctx);

// The status object of one job, or the failure text.
core::Result<Value, std::string> fetch_docs_job_status(const DocsContext& ctx, std::int64_t job_id);

// The state a phase reports: "running", "done", "failed" or "pending".
std::string_view docs_job_state(const std::optional<std::string>& phase);

}  // namespace orvo::proc_sdk
