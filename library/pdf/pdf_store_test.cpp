/*
 * Tests the PDF store on three levels. The list, metadata, key and path functions are called
 * directly; appends and snapshots run against a real embedder peer process on a socket in a
 * scratch directory; and the failed read is played by a small HTTP server that answers health and
 * refuses the rest. Warnings are checked by capturing standard error.
 */
#include "library/pdf/pdf_store.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hash/hash.hpp"
#include "core/http/server.hpp"
#include "core/json/json.hpp"
#include "embedder_sdk/embedder_client.hpp"
#include "embedder_sdk/lite_peer_process.hpp"
#include "library/library/namespace_discovery.hpp"
#include "library/pdf/pdf_test_support.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The hashes of a list in order, with "-" for an element that has no text hash, so that such
// elements still show in the count and position.
std::vector<std::string> hashes_of(const std::string& list) {
  std::vector<std::string> out;
  const Value parsed = core::json::parse(list).value();
  for (const auto& e : parsed) {
    const auto h = e.find("hash");
    out.push_back(h != e.end() && h->is_string() ? h->get<std::string>() : "-");
  }
  return out;
}

// Every case appends "A". Only a list whose last element already has that hash yields nothing to
// write; stored text that is no array is replaced by a fresh list, even an object that holds the
// same hash.
TEST(VersionList, AppendRules) {
  // Milliseconds since 1970, equal to 2025-03-01T10:15:30.250 UTC, the date expected in the last
  // check. The 250 shows that the fraction is kept.
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1740824130250));
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::vector<std::string>> hashes;  // none: nothing to write
  } cases[] = {
      {"absent", std::nullopt, std::vector<std::string>{"A"}},
      {"same hash last", R"([{"date":"d","hash":"A"}])", std::nullopt},
      {"back to an earlier hash", R"([{"date":"d","hash":"A"},{"date":"d","hash":"B"}])",
       std::vector<std::string>{"A", "B", "A"}},
      {"not JSON", "garbage", std::vector<std::string>{"A"}},
      {"an object", R"({"hash":"A"})", std::vector<std::string>{"A"}},
      {"last lacks hash", R"([{"date":"d","hash":"A"},{"date":"d"}])", std::vector<std::string>{"A", "-", "A"}},
      {"non-text hash", R"([{"hash":1}])", std::vector<std::string>{"-", "A"}},
  };
  for (const auto& c : cases) {
    const auto out = version_list_after_append(c.stored, "A", now);
    // Must be fatal, since the next step dereferences out whenever hashes are expected.
    ASSERT_EQ(out.has_value(), c.hashes.has_value()) << c.name;
    if (c.hashes) {
      EXPECT_EQ(hashes_of(*out), *c.hashes) << c.name;
    }
  }
  // Elements read stay as they were; the new one is compact, date first.
  EXPECT_EQ(version_list_after_append(std::string(R"([{"date":"d","hash":"X"},{"hash":1}])"), "A", now),
            R"([{"date":"d","hash":"X"},{"hash":1},{"date":"2025-03-01T10:15:30.250+00:00","hash":"A"}])");
}

// The server includes the PDF store beside the namespace discovery; both
// name the PDF namespace, and only once.
TEST(PdfStore, SharesThePdfNamespaceWithTheDiscovery) {
  EXPECT_EQ(kPdfNamespace, "orvobooks_pdf");
  EXPECT_EQ(kStateNamespace, "orvobooks_state");
}

TEST(PdfMeta, CompactSortedMembers) {
  PdfMeta url{std::nullopt, std::string("https://h/a.md"), "dark", "T", std::nullopt, "url"};
  EXPECT_EQ(url.to_json(), R"({"source_url":"https://h/a.md","style":"dark","title":"T","type":"url"})");
  PdfMeta book{std::string("guide"), std::nullopt, "light", "G", true, "book"};
  EXPECT_EQ(book.to_json(), R"({"book_name":"guide","style":"light","title":"G","toc":true,"type":"book"})");
}

TEST(PdfCache, DirectoryAndBookHashFile) {
  const fs::path root = make_test_dir("pdf-cache");
  // Neither "books" nor its parent's cache folder exists yet, so the missing parent has to be
  // created too.
  const fs::path dir = pdf_cache_dir(root / "books");
  EXPECT_EQ(dir, root / "books" / ".pdf_cache");
  EXPECT_TRUE(fs::is_directory(dir));
  // A second call finds the directory in place and must give the same path.
  EXPECT_EQ(pdf_cache_dir(root / "books"), dir);
  EXPECT_EQ(book_hash_file_path(root / "books", "guide").value(), dir / "book_guide.hash");
  // A name with a slash would reach outside the plain file name: "a/b" would give "book_a/b.hash",
  // a file in a subdirectory.
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) EXPECT_FALSE(book_hash_file_path(root, bad).ok()) << bad;
  fs::remove_all(root);
}

TEST(PdfVersionsKey, ByExactUrlText) {
  EXPECT_EQ(pdf_versions_key_for_url("https://h/a"), "pdf:versions:url:" + core::sha256_hex("https://h/a"));
  // A trailing slash is enough to make another key; addresses are not normalised.
  EXPECT_NE(pdf_versions_key_for_url("https://h/a"), pdf_versions_key_for_url("https://h/a/"));
  EXPECT_EQ(pdf_versions_key_for_book("guide"), "pdf:versions:guide");
}

// Gives each test its own embedder peer, with socket and data inside a fresh scratch directory, so
// no records carry over between tests.
class PdfStoreLite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_test_dir("pdf-store");
    peer_.emplace(ORVO_BIN_DIR, dir_ / "rpc.sock", dir_ / "data");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a peer
    // that did not start.
    ASSERT_TRUE(peer_->running());
  }
  void TearDown() override {
    // The peer goes before the directory, because its socket and data lie in there.
    peer_.reset();
    fs::remove_all(dir_);
  }
  std::string url() const { return "unix://" + (dir_ / "rpc.sock").string(); }
  // Opens a new connection for each read, so it sees what the service holds and not what the
  // writing client remembers.
  std::optional<std::string> get(const std::string& key) { return pdf_record(url(), key); }
  fs::path dir_;
  // Optional because the peer needs paths under dir_, which SetUp makes first.
  std::optional<embedder_sdk::LitePeerProcess> peer_;
};

TEST_F(PdfStoreLite, AppendsVersionsAndStoresSnapshots) {
  append_pdf_version(url(), "pdf:versions:guide", "A");
  ASSERT_TRUE(get("pdf:versions:guide"));
  EXPECT_EQ(hashes_of(*get("pdf:versions:guide")), (std::vector<std::string>{"A"}));
  // Of these three appends the first changes nothing, as A is already last. B and then A are
  // added, which gives A, B, A.
  append_pdf_version(url(), "pdf:versions:guide", "A");
  append_pdf_version(url(), "pdf:versions:guide", "B");
  append_pdf_version(url(), "pdf:versions:guide", "A");
  EXPECT_EQ(hashes_of(*get("pdf:versions:guide")), (std::vector<std::string>{"A", "B", "A"}));

  // The metadata is passed as finished text and must come back byte for byte.
  store_pdf_snapshot(url(), "h1", "# Doc\n", R"({"type":"url"})");
  EXPECT_EQ(get("pdf:md:h1"), "# Doc\n");
  EXPECT_EQ(get("pdf:meta:h1"), R"({"type":"url"})");
}

TEST_F(PdfStoreLite, ServiceDownGivesOneWarningPerCall) {
  peer_->stop();
  for (int op = 0; op < 2; ++op) {
    // Captured afresh for each operation, so that one call's warning is not counted for the other.
    CaptureStderr();
    if (op == 0) {
      append_pdf_version(url(), "pdf:versions:guide", "A");
    } else {
      store_pdf_snapshot(url(), "h", "md", "{}");
    }
    const std::string err = GetCapturedStderr();
    // One line break means one warning, also for the snapshot, which would otherwise make two
    // writes.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // rfind with position 0 can match only at the start, so this tests a prefix; the error detail
    // after it is left open.
    EXPECT_EQ(err.rfind(op == 0 ? "WARN: Cannot append PDF version (orvo_embedder unavailable): "
                                : "WARN: Cannot store PDF snapshot (orvo_embedder unavailable): ",
                        0),
              0u)
        << err;
  }
}

// A service that answers health but fails every read, and records writes.
TEST(PdfStoreFailingRead, KeepsTheStoredHistory) {
  const fs::path dir = make_test_dir("pdf-failread");
  // The handler adds to methods while the server runs, possibly on another thread. The counts at
  // the end need no lock, as the server has been stopped and waited for by then.
  std::mutex mu;
  std::vector<std::string> methods;
  auto server = core::http::Server::listen_unix(
      (dir / "rpc.sock").string(), [&](const core::http::Request& r) {
        const Value req = core::json::parse(r.body).value();
        const std::string method = req["method"].get<std::string>();
        {
          std::lock_guard lock(mu);
          methods.push_back(method);
        }
        Value answer = {{"jsonrpc", "2.0"}, {"id", req["id"]}};
        if (method == "health") {
          answer["result"] = {{"status", "ok"}, {"models_loaded", true}};
        } else {
          // Creating the namespace fails here as well, but connect ignores that result, so the
          // append still gets as far as its read.
          answer["error"] = {{"code", -32000}, {"message", "storage unavailable"}};
        }
        return core::http::Response::json(200, core::json::dump(answer));
      });
  ASSERT_TRUE(server.ok());
  CaptureStderr();
  append_pdf_version("unix://" + (dir / "rpc.sock").string(), "pdf:versions:guide", "A");
  const std::string err = GetCapturedStderr();
  (*server)->stop();
  (*server)->wait();
  EXPECT_NE(err.find("WARN: Cannot read PDF version log, left unchanged: "), std::string::npos) << err;
  // No write and exactly one read: the append reached the list, failed to read it and stopped
  // there without a retry.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "kvs.set"), 0);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "kvs.get"), 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvo::library
