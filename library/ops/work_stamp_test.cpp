#include "library/ops/work_stamp.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/testing/planted_files.hpp"
#include "library/doctree/test_dir.hpp"

namespace orvo::library::ops {
namespace {

namespace fs = std::filesystem;
using library::testing::TempDir;

// A stamp lies in a folder of the user's library (a book's .export-stamp) or
// below the books root (.stamps/qa): whatever else stands in its place is no
// stamp, and the start that looks for it goes on at once.
TEST(WorkStamp, WhatIsNoRegularFileOfSaneSizeIsNoStamp) {
  TempDir dir;
  dir.write("input.md", "# Page\n");
  const fs::path file = dir / ".export-stamp";
  WorkStamp stamp("export 1");
  stamp.add_output(dir / "input.md");
  ASSERT_TRUE(stamp.save(file).ok());
  ASSERT_TRUE(WorkStamp::load_holding(file, "export 1").has_value());
  for (const auto form : core::testing::kPlantedForms) {
    SCOPED_TRACE(core::testing::planted_form_name(form));
    ASSERT_TRUE(core::testing::plant(file, form));
    EXPECT_FALSE(WorkStamp::load_holding(file, "export 1").has_value());
  }
}

}  // namespace
}  // namespace orvo::library::ops
