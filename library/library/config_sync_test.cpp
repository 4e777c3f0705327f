/*
 * Runs sync_library_configs on a temporary books root and checks the places where it leaves
 * traces: the files below the root, the records in the key-value store and the lines on stdout and
 * stderr. The fixture tests seed the disk with save_library_config and the store with store(),
 * then call sync(), which fills out_ and err_ for the checks. Records sit in one namespace under
 * keys made of "library_config:" and a library name. The last test has no embedder at all and
 * checks how the run ends without a connection.
 */
#include "library/library/config_sync.hpp"

#include <gtest/gtest.h>

#include "core/fs/atomic_write.hpp"
#include "library/library/embedder_peer.hpp"
#include "library/library/library_files.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using testing::EmbedderPeer;
using testing::TempDir;

class ConfigSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.running()); }

  void store(const std::string& key, const std::string& value) {
    peer_.call("kvs.set", {{"namespace", "orvobooks_state"}, {"key", key}, {"value", value}});
  }
  // A failed call, an absent record and a value that is no string all give "", so a match with a
  // non-empty text also proves that the record exists.
  std::string stored(const std::string& key) {
    auto v = peer_.call("kvs.get", {{"namespace", "orvobooks_state"}, {"key", key}});
    return v.is_object() && v.contains("value") && v["value"].is_string() ? v["value"].get<std::string>() : "";
  }
  // Replaces out_ and err_ with the output of this one run. Both captures end before the checks,
  // so that their failure messages reach the real streams.
  void sync(const fs::path& root) {
    CaptureStdout();
    CaptureStderr();
    sync_library_configs(root, peer_.url());
    out_ = GetCapturedStdout();
    err_ = GetCapturedStderr();
  }

  EmbedderPeer peer_;
  TempDir root_;
  std::string out_, err_;
};

TEST_F(ConfigSyncTest, DiskWinsThenMissingFilesAreRestored) {
  const LibraryConfig alpha{"Alpha", "A", {ScanSource{"https://h/o/r", std::nullopt, true, false}}};
  const LibraryConfig beta{"beta", "B", {}};
  ASSERT_TRUE(save_library_config(root_.path(), alpha).ok());
  ASSERT_TRUE(save_library_config(root_.path(), beta).ok());
  // A leading dot passes is_valid_library_name, so this save succeeds although list_namespaces
  // would leave the directory out; the order check below still wants a line for it.
  ASSERT_TRUE(save_library_config(root_.path(), LibraryConfig{".dot", "", {}}).ok());
  // Without a name the file does not load, yet it exists: the stored record must neither replace
  // it nor be reported as synced.
  root_.write("broken/library.toml", "display_name = \"no name\"\n");
  root_.write("blocked", "a file where a library directory would go");
  const std::string alpha_file = core::read_file(root_ / "Alpha/library.toml").value();

  store("library_config:beta", R"({"name":"beta","display_name":"stale","scans":[]})");
  store("library_config:broken", R"({"name":"broken","display_name":"from store","scans":[]})");
  store("library_config:restored", R"({"name":"restored","display_name":"R","scans":[{"path":"/p"}]})");
  store("library_config:blocked", R"({"name":"blocked"})");
  store("library_config:victim", R"({"name":"Alpha","display_name":"overwritten"})");
  store("library_config:", R"({"name":""})");
  store("library_config:notjson", "not json");
  store("library_config:noname", R"({"display_name":"x"})");
  store("library_config:..", R"({"name":".."})");

  sync(root_.path());

  // Lines 4 in byte order of the directory names, then line 7.
  const auto dot = out_.find("Synced library config '.dot' disk \u2192 KVS\n");
  const auto a = out_.find("Synced library config 'Alpha' disk \u2192 KVS\n");
  const auto b = out_.find("Synced library config 'beta' disk \u2192 KVS\n");
  const auto r = out_.find("Synced library config 'restored' KVS \u2192 disk\n");
  // Only r needs its own check: npos is the largest value, so if, say, 'beta' were missing, b < r
  // would fail below.
  ASSERT_NE(r, std::string::npos) << out_;
  EXPECT_TRUE(dot < a && a < b && b < r) << out_;
  EXPECT_EQ(out_.find("'broken'"), std::string::npos) << out_;
  EXPECT_EQ(err_.find("notjson"), std::string::npos) << err_;

  EXPECT_EQ(stored("library_config:beta"), library_config_to_json(beta));
  EXPECT_EQ(stored("library_config:Alpha"), library_config_to_json(alpha));
  EXPECT_EQ(core::read_file(root_ / "Alpha/library.toml").value(), alpha_file);
  EXPECT_EQ(core::read_file(root_ / "broken/library.toml").value(), "display_name = \"no name\"\n");
  EXPECT_EQ(load_library_config(root_.path(), "restored"),
            (LibraryConfig{"restored", "R", {ScanSource{std::nullopt, "/p", false, false}}}));
  EXPECT_TRUE(fs::is_directory(root_ / "restored/collections"));
  EXPECT_TRUE(fs::is_directory(root_ / "restored/books"));

  // A record naming another library is skipped, not written over it.
  EXPECT_FALSE(fs::exists(root_ / "victim"));
  EXPECT_NE(err_.find("WARN: Skipped library config 'victim' from KVS: it names the library 'Alpha'\n"),
            std::string::npos) << err_;
  // Line 8: the save fails where a file stands in the way.
  EXPECT_NE(err_.find("WARN: Failed to save library config 'blocked' from KVS to disk: "), std::string::npos)
      << err_;
  // Joined to the root, the stored name ".." would put library.toml into the root's parent
  // directory.
  EXPECT_FALSE(fs::exists(root_.path().parent_path() / "library.toml"));
}

TEST_F(ConfigSyncTest, AMissingRootGetsEveryStoredLibraryBack) {
  for (const char* name : {"one", "two", "three"}) {
    store(std::string("library_config:") + name, library_config_to_json(LibraryConfig{name, "", {}}));
  }
  // Nothing creates this directory beforehand; it has to come into being with the first restored
  // library.
  const fs::path root = root_ / "missing";
  sync(root);
  for (const char* name : {"one", "two", "three"}) {
    EXPECT_NE(out_.find(std::string("Synced library config '") + name + "' KVS \u2192 disk\n"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(root / name / "books")) << name;
    EXPECT_EQ(load_library_config(root, name), (LibraryConfig{name, "", {}}));
  }
  EXPECT_EQ(out_.find("disk \u2192 KVS"), std::string::npos);
}

TEST(ConfigSyncDownTest, AnUnreachableEmbedderEndsTheRunAtOnce) {
  TempDir root;
  ASSERT_TRUE(save_library_config(root.path(), LibraryConfig{"a", "", {}}).ok());
  CaptureStderr();
  sync_library_configs(root / "missing", "unix://" + (root / "no.sock").string());
  const std::string err = GetCapturedStderr();
  // rfind from position 0 can match only at the start, so this is a prefix test; the newline count
  // then shows that the warning is the sole line.
  EXPECT_EQ(err.rfind("WARN: Cannot sync library configs (embedder unavailable): ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_FALSE(fs::exists(root / "missing"));
}

}  // namespace
}  // namespace orvo::library
