/*
 * Runs the discovery against a live embedder peer and a temporary books root, and checks both the
 * returned map and the console lines. The peer is filled over its own calls, while local libraries
 * are made as plain directories. Progress lines are captured from stdout and warnings from stderr,
 * so each test captures the stream its case writes to.
 */
#include "library/library/namespace_discovery.hpp"

#include <gtest/gtest.h>

#include "library/library/embedder_peer.hpp"

namespace orvo::library {
namespace {

using Names = std::map<std::string, std::string>;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using testing::EmbedderPeer;
using testing::TempDir;

// Sends each document under its own id, d0, d1 and so on, so that the namespace's document count
// equals count; with 0 the namespace exists but stays empty.
void add_docs(const EmbedderPeer& peer, const std::string& ns, int count) {
  peer.call("namespace.create", {{"name", ns}});
  for (int i = 0; i < count; ++i) {
    peer.call("index.add", {{"namespace", ns}, {"docs", {{{"id", "d" + std::to_string(i)}, {"text", "t"}}}}});
  }
}

TEST(NamespaceDiscoveryTest, MergesTheEmbeddersNamespacesWithTheLocalLibraries) {
  EmbedderPeer peer;
  ASSERT_TRUE(peer.running());
  // One name for each path through the merge: alpha is also local, gamma and alpha_embeddings are
  // new, and the other two are reserved.
  for (const auto& [ns, docs] : std::vector<std::pair<std::string, int>>{
           {"alpha", 10}, {"gamma", 4}, {"orvobooks_pdf", 2}, {"default", 0}, {"alpha_embeddings", 7}}) {
    add_docs(peer, ns, docs);
  }
  TempDir root;
  std::filesystem::create_directories(root / "alpha");
  std::filesystem::create_directories(root / "beta");

  CaptureStdout();
  const Names names = discover_embedder_namespaces(root.path(), peer.url());
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(names, (Names{{"alpha", "Alpha"}, {"beta", "Beta"}, {"gamma", "Gamma"},
                          {"alpha_embeddings", "Alpha_embeddings"}}));
  // All five count here, though only gamma and alpha_embeddings are added.
  EXPECT_NE(out.find("Embedder reports 5 namespaces\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Discovered namespace from embedder: gamma (4 docs)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Discovered namespace from embedder: alpha_embeddings (7 docs)\n"), std::string::npos);
  // The space and bracket matter: without them the search would also match the alpha_embeddings
  // line.
  EXPECT_EQ(out.find("Discovered namespace from embedder: alpha ("), std::string::npos);
  EXPECT_EQ(out.find("orvobooks_pdf ("), std::string::npos);
}

TEST(NamespaceDiscoveryTest, OnlyReservedNamesGiveTheDefaultRow) {
  EmbedderPeer peer;
  ASSERT_TRUE(peer.running());
  for (const char* ns : {"default", "orvobooks_pdf", "orvobooks_state"}) add_docs(peer, ns, 0);
  TempDir root;
  CaptureStdout();
  // The root is empty and all three listed names are filtered out, so this row comes from the
  // fallback.
  EXPECT_EQ(discover_embedder_namespaces(root.path(), peer.url()), (Names{{"default", "Orvo Books"}}));
  // Ends the capture; GoogleTest allows only one per stream at a time.
  GetCapturedStdout();

  // A local library of a reserved name keeps its row.
  std::filesystem::create_directories(root / "orvobooks_state");
  CaptureStdout();
  EXPECT_EQ(discover_embedder_namespaces(root.path(), peer.url()), (Names{{"orvobooks_state", "Orvobooks_state"}}));
  GetCapturedStdout();
}

TEST(NamespaceDiscoveryTest, WithTheEmbedderDownWarnsOnceAndKeepsTheLocalNames) {
  TempDir root;
  // No socket is ever made at this path, so connecting fails.
  const std::string url = "unix://" + (root / "no.sock").string();
  CaptureStderr();
  EXPECT_EQ(discover_embedder_namespaces(root.path(), url), (Names{{"default", "Orvo Books"}}));
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("WARN: Cannot connect to embedder for namespace discovery: ", 0), 0u) << err;
  EXPECT_NE(err.find("orvo_embedder not available: "), std::string::npos) << err;
  // A single line shows that discovery stops at the failed connection and does not go on to list
  // namespaces.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

  std::filesystem::create_directories(root / "local");
  CaptureStderr();
  // With one local library the map is not empty, so no default row joins it.
  EXPECT_EQ(discover_embedder_namespaces(root.path(), url), (Names{{"local", "Local"}}));
  GetCapturedStderr();
}

}  // namespace
}  // namespace orvo::library
