// Imports of collections into a library: from a local directory, or from a
// git repository (cloned or updated below a code root). Both run the Q&A
// extraction over every page and upload the pairs into the library's
// embedder namespace, reporting progress through log_import_progress.
//
// Synchronous: they run on the caller's thread (a blocking-pool thread) and
// return the outcome; page work runs on at most 20 threads. Git work in a
// checkout holds that checkout's lock (lock_git_checkout), so an import of
// one repository never waits on the git work of another.
#pragma once

#include <functional>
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

// Makes an import visible at once: a book.toml below the books root for
// every imported collection with pages that its library has no book of the
// same name for (its pages in name order), then the re-export, the book list
// and the library names. An import that leaves its library without a book
// becomes a warning that says why and what to add. Reports its steps to the
// job; a refusal, or a warning that imported nothing, is returned as it is.
ImportOutcome make_import_visible(const OpsConfig& config, ImportOutcome outcome,
                                  const std::optional<std::string>& job_id);

// The whole life of one registered import job after its registration: runs
// `import`, reports its outcome's message, and makes what it brought visible
// (make_import_visible). The job is always finished with the outcome's
// status, also when `import` or a later step throws: then the status is
// "danger" and the last line, "<failure>: <why>", says why.
void run_import_task(const OpsConfig& config, const std::string& job_id, const std::function<ImportOutcome()>& import,
                     std::string_view failure = "Import failed");

}  // namespace orvo::library::ops
