/*
 * Checks the import job map and the progress sinks through the process-wide IMPORT_JOBS(), which
 * the tests share and never clear. Fresh random ids keep their jobs apart, so no test relies on an
 * empty map or on its size.
 */
#include "library/ops/import_jobs.hpp"

#include <gtest/gtest.h>

namespace orvo::library::ops {
namespace {

TEST(ImportJobs, LinesReachOnlyRegisteredJobsAndReRegistrationReplaces) {
  auto& jobs = IMPORT_JOBS();
  const std::string id = new_job_id();
  testing::internal::CaptureStdout();
  // Not registered yet: the line is printed but must not create the job or show up in it later.
  log_import_progress(id, "before registration");
  jobs.register_job(id, "Starting import of /x into 'docs'...");
  log_import_progress(id, "Scanning local path: /x");
  append_job_log(id, "  Processed: a");
  append_job_log(std::nullopt, "nowhere");
  log_import_progress(std::nullopt, "console only");
  const std::string printed = testing::internal::GetCapturedStdout();
  // The "  Processed: a" line is missing here because append_job_log writes to the job alone.
  EXPECT_EQ(printed, "before registration\nScanning local path: /x\nconsole only\n");

  auto job = jobs.get(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(*job,
            (ImportJob{
                {"Starting import of /x into 'docs'...", "Scanning local path: /x", "  Processed: a"}, false, "info"}));

  jobs.register_job(id, "second");
  EXPECT_TRUE(jobs.append(id, "more"));
  jobs.finish(id, "danger");
  EXPECT_EQ(*jobs.get(id), (ImportJob{{"second", "more"}, true, "danger"}));
}

TEST(ImportJobs, MissingJobAnswersNotFound) {
  EXPECT_EQ(import_job_or_missing("no-such-job"), (ImportJob{{"Job not found."}, true, "danger"}));
  EXPECT_FALSE(IMPORT_JOBS().append("no-such-job", "x"));
}

TEST(ImportJobs, OnlyTheMostRecentFinishedJobsAreKept) {
  auto& jobs = IMPORT_JOBS();
  const std::string running = new_job_id();
  jobs.register_job(running, "running");
  std::vector<std::string> ids;
  // With a cap of 1000 this finishes 1005 jobs, so ids[0] to ids[4] are dropped and ids[5] is the
  // oldest one kept. Jobs finished by earlier tests are older still and go first, which leaves
  // these numbers unchanged.
  for (std::size_t i = 0; i < kMaxFinishedJobs + 5; ++i) {
    ids.push_back(new_job_id());
    jobs.register_job(ids.back(), "x");
    jobs.finish(ids.back(), "success");
  }
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(jobs.get(ids[i])) << i;
  EXPECT_TRUE(jobs.get(ids[5]));
  EXPECT_TRUE(jobs.get(ids.back()));
  // Registered before all the others, yet kept, since only finished jobs count towards the cap.
  ASSERT_TRUE(jobs.get(running));
  EXPECT_FALSE(jobs.get(running)->done);
}

}  // namespace
}  // namespace orvo::library::ops
