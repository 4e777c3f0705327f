// The page pipeline end to end on our own stand-ins: a collection run asks
// orvo_llm_lite for Q&A pairs, embeds them through orvo_embedder_lite, writes
// the metadata files, and a second run finds nothing to do.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ai/test_support.hpp"
#include "core/fs/atomic_write.hpp"
#include "core/process/run.hpp"
#include "embedder_sdk/lite_peer_process.hpp"
#include "library/ai/collection_run.hpp"
#include "library/ai/page_metadata.hpp"
#include "openrpc/transport.hpp"
#include "peers/llm/llm_lite_env.hpp"

namespace orvo::peers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ai::testing::ScopedEnv;

// The test's expectations lean on this wording: "roof" occurs only in the Installation sentences,
// and the exact text is hashed again to check the stored content hash.
const char* kIntro =
    "# Solar Panels\n\n"
    "## Installation\n\n"
    "Panels are mounted on the roof facing south. The installer checks the roof load first.\n\n"
    "## Maintenance\n\n"
    "Panels are cleaned twice a year. Inverters are replaced after about twelve years.\n";
const char* kPricing =
    "# Pricing\n\n"
    "## Costs\n\n"
    "A standard system costs eight thousand euros. Subsidies cover a third of the price.\n";

class OfflinePipelineTest : public ::testing::Test {
 protected:
  // Builds everything under one fresh temporary folder and starts the peers last. mkdtemp writes
  // the final name into its argument, so `tmpl` is a mutable string and `dir_` is taken from it
  // only after the call.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvo_e2e_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    collection_ = dir_ / "docs";
    ASSERT_TRUE(core::write_file_atomic(collection_ / ".collection", "name: docs\n").ok());
    ASSERT_TRUE(core::write_file_atomic(collection_ / "intro.md", kIntro).ok());
    ASSERT_TRUE(core::write_file_atomic(collection_ / "pricing.md", kPricing).ok());

    // The page pipeline embeds through the default local socket.
    socket_dir_.emplace("ORVO_SOCKET_DIR", (dir_ / "sockets").string());
    // This path has to match the one the pipeline derives from ORVO_SOCKET_DIR, since no socket
    // path is handed to the run itself.
    const auto socket = dir_ / "sockets" / "orvo_embedder" / "rpc.sock";
    fs::create_directories(socket.parent_path());
    embedder_.emplace(ORVO_BIN_DIR, socket, dir_ / "data");
    ASSERT_TRUE(embedder_->running()) << embedder_->error();

    auto llm = LlmLiteEnv::start();
    ASSERT_TRUE(llm.ok()) << llm.error();
    llm_ = std::move(llm).value();
  }
  // Stops both peers before the environment is restored and the tree is deleted, because the
  // embedder's socket and data folder lie inside `dir_`. It also copes with a SetUp that stopped
  // halfway, as resetting an empty holder does nothing.
  void TearDown() override {
    llm_.reset();
    embedder_.reset();
    socket_dir_.reset();
    fs::remove_all(dir_);
  }

  library::ProcessorOptions options() const {
    library::ProcessorOptions o;
    o.concurrency = 4;
    o.generate_embeddings = true;
    return o;
  }

  fs::path dir_, collection_;
  std::optional<ScopedEnv> socket_dir_;
  std::optional<embedder_sdk::LitePeerProcess> embedder_;
  std::unique_ptr<LlmLiteEnv> llm_;
};

TEST_F(OfflinePipelineTest, RunWritesEmbeddedPairsAndRerunIsUnchanged) {
  testing::internal::CaptureStdout();
  auto first = library::process_collections(collection_, options());
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // One count for each Markdown page; the `.collection` file is not a page.
  EXPECT_EQ(first->processed, 2u) << printed;
  EXPECT_EQ(first->errors, 0u) << printed;

  const auto meta_path = library::metadata_path_for(collection_, "intro.md");
  auto meta = library::load_document_metadata(meta_path);
  ASSERT_TRUE(meta.ok()) << meta.error().to_string();
  EXPECT_EQ(meta->content_hash, library::page_content_hash(kIntro));
  EXPECT_TRUE(meta->embeddings_generated);
  std::size_t pairs = 0;
  // Stays true once one answer contains "roof", so a single pair taken from the Installation
  // section is enough.
  bool mentions_roof = false;
  for (const auto& [key, topic] : meta->topics) {
    for (const auto& p : topic.pairs) {
      ++pairs;
      EXPECT_FALSE(p.question.empty());
      EXPECT_FALSE(p.answer.empty());
      mentions_roof = mentions_roof || p.answer.find("roof") != std::string::npos;
    }
  }
  // Without this check, a file with no pairs would pass the loop above without testing anything.
  EXPECT_GT(pairs, 0u);
  EXPECT_TRUE(mentions_roof) << "pairs should be drawn from the page's own sentences";

  // Taken between the two runs, so that the second can be compared with what the first left on
  // disk.
  const auto before = core::read_file(meta_path).value();
  testing::internal::CaptureStdout();
  auto second = library::process_collections(collection_, options());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->processed, 0u);
  EXPECT_EQ(second->errors, 0u);
  // Comparing the whole file catches a rewrite that the `processed` counter would not show.
  EXPECT_EQ(core::read_file(meta_path).value(), before);
}

}  // namespace
}  // namespace orvo::peers
