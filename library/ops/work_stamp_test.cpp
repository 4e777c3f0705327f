#include "library/ops/work_stamp.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/testing/planted_files.hpp"
#include "library/doctree/test_dir.hpp"

namespace orvo::library::ops {
namespace {

namespace fs = std::filesystem;
using library::testing::change_just_now;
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

// An input changed within the last second may change again under the same
// stamp: no stamp is written, and one written earlier goes. Outputs are the
// work's own and need no such wait.
TEST(WorkStamp, AnInputChangedWithinTheLastSecondWritesNoStamp) {
  TempDir dir;
  const fs::path input = dir.write("in.md", "text");
  const fs::path output = dir.write("out.toml", "pairs");
  const fs::path file = dir / "stamp";
  ASSERT_TRUE(change_just_now(input));
  ASSERT_TRUE(change_just_now(output));

  WorkStamp unsettled("qa 1");
  unsettled.add_input(input);
  unsettled.add_output(output);
  dir.write("stamp", "an earlier stamp");
  ASSERT_TRUE(unsettled.save(file).ok());
  EXPECT_FALSE(fs::exists(file));

  WorkStamp output_only("qa 1");
  output_only.add_output(output);
  output_only.set_value("hash", "abc");
  ASSERT_TRUE(output_only.save(file).ok());
  const auto held = WorkStamp::load_holding(file, "qa 1");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->value("hash"), "abc");
}

}  // namespace
}  // namespace orvo::library::ops
