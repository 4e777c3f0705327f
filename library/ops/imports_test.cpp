/*
 * Runs run_import_task on registered jobs with an import that succeeds, one that refuses and one
 * that throws, and checks the lines and the final status each job is left with.
 */
#include "library/ops/imports.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "library/doctree/test_dir.hpp"

namespace orvo::library::ops {
namespace {

TEST(ImportTask, JobIsAlwaysFinished) {
  library::testing::TempDir dir;
  OpsConfig config;
  config.libraries_dir = dir.path();
  struct Case {
    std::function<ImportOutcome()> import;
    std::vector<std::string> lines;
    std::string result_type;
  };
  // Only the success goes on to the re-export and the summary line, whose 3, 2 and 17 come from
  // ImportCounts. The refusal ends with its own message, and the exception's text follows the
  // default failure words.
  const Case cases[] = {
      {[] {
         return ImportOutcome{"success", "Imported 1 collection(s)", "", {}, ImportCounts{3, 2, 17}};
       },
       {"start", "Imported 1 collection(s)", "Re-exporting books for homepage...",
        "Homepage refreshed — new books are now visible.",
        "Import done: 3 pages read, 2 pages with Q&A pairs, 17 documents indexed, 0 book(s) made"},
       "success"},
      {[] {
         return ImportOutcome{"danger", "Path does not exist: /x"};
       },
       {"start", "Path does not exist: /x"},
       "danger"},
      {[]() -> ImportOutcome { throw std::runtime_error("boom"); }, {"start", "Import failed: boom"}, "danger"},
  };
  for (const auto& c : cases) {
    const std::string id = new_job_id();
    // The job must be registered before the task runs; its first line, "start", heads each
    // expected list.
    IMPORT_JOBS().register_job(id, "start");
    ::testing::internal::CaptureStdout();
    run_import_task(config, id, c.import);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(IMPORT_JOBS().get(id), (ImportJob{c.lines, true, c.result_type})) << c.lines.back();
  }
}

}  // namespace
}  // namespace orvo::library::ops
