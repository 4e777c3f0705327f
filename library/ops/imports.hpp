// Imports of collections into a library: from a local directory, or from a
// git repository (cloned or updated below a code root). Both run the Q&A
// extraction over every page and upload the pairs into the library's
// embedder namespace, reporting progress through log_import_progress.
//
// Synchronous: they run on the caller's thread (a blocking-pool thread) and
// return the outcome; page work runs on at most 20 threads. Git work in a
// checkout holds git_checkout_lock().
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "library/ops/import_jobs.hpp"
#include "library/ops/ops_config.hpp"

namespace orvo::library::ops {

inline constexpr std::size_t kImportConcurrency = 20;

ImportOutcome import_local_path(std::string_view path, std::string_view ns, std::string_view embedder_url,
                                const std::optional<std::string>& job_id);

struct GitImportRequest {
  std::string git_url;
  std::string namespace_;
  bool pull = false;
  bool reset = false;
  bool push_ai = false;
  std::string code_root;  // empty: the configured code root
};

// `config` gives the books root (placement of converted ebooks), the
// embedder URL and the code root a request's code_root must lie inside.
ImportOutcome import_git_repo(const GitImportRequest& request, const OpsConfig& config,
                              const std::optional<std::string>& job_id);

}  // namespace orvo::library::ops
