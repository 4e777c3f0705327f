/*
 * Checks the constant API description from three sides: its shape and serialized text, its
 * agreement with the dispatcher's method table, and its validity under the OpenRPC meta-schema.
 * Each test builds the document afresh with openrpc_document(), so none depends on another having
 * run. The first two work in memory, while the last writes the document to disk and hands it to a
 * Node script.
 */
#include "server/web/rpc/openrpc_document.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/process/run.hpp"
#include "core/testing/hermetic.hpp"
#include "core/testing/npm_judge.hpp"
#include "server/web/rpc/rpc_dispatch.hpp"

namespace orvo::server::rpc {
namespace {

using core::json::Value;

TEST(OpenRpcDocument, ShapeAndOrder) {
  const Value doc = openrpc_document();
  EXPECT_EQ(doc["openrpc"], "1.3.2");
  const Value& methods = doc["methods"];
  // Fatal on mismatch, because front() and back() below need a non-empty array.
  ASSERT_EQ(methods.size(), 28u);
  EXPECT_EQ(methods.front()["name"], "collections.scan");
  EXPECT_EQ(methods.back()["name"], "docs.jobStatus");
  EXPECT_EQ(doc["components"]["schemas"].size(), 14u);

  int docs = 0;
  for (const auto& m : methods) {
    // rfind with position 0 can match only at the start, so this is a prefix test: "docs.build"
    // gives 0, any name without the prefix gives npos.
    const bool short_shape = m["name"].get<std::string>().rfind("docs.", 0) == 0;
    docs += short_shape;
    EXPECT_EQ(m.contains("description"), !short_shape) << m["name"];
    EXPECT_EQ(m.contains("errors"), !short_shape) << m["name"];
    for (const auto& p : m["params"]) {
      std::vector<std::string> keys;
      for (const auto& [k, v] : p.items()) keys.push_back(k);
      // Items come out in sorted key order, so the expected lists are alphabetical and the
      // comparison also rejects extra keys.
      const std::vector<std::string> want = short_shape ? std::vector<std::string>{"name", "required", "schema"}
                                                        : std::vector<std::string>{"description", "name", "required", "schema"};
      EXPECT_EQ(keys, want) << m["name"];
    }
  }
  EXPECT_EQ(docs, 9);

  // Returns a copy of the method's errors array, or a null value when no method has that name.
  auto errors_of = [&](const std::string& name) {
    for (const auto& m : methods) {
      if (m["name"] == name) return m["errors"];
    }
    return Value();
  };
  // Two entries share code -32000 and differ only in message; array order counts in the
  // comparison.
  EXPECT_EQ(errors_of("collections.getPage"),
            Value::parse(R"([{"code":-32000,"message":"Collection not found"},{"code":-32000,"message":"Page not found"},)"
                         R"({"code":-32603,"message":"Internal error"}])"));
  EXPECT_EQ(errors_of("books.getPage")[0]["code"], 404);
  EXPECT_EQ(errors_of("libraries.get")[0]["code"], 404);

  // Sorted keys put "components" ahead of "methods" and "openrpc" in the text, whatever order the
  // document was built in.
  const std::string text = core::json::dump(doc);
  EXPECT_EQ(text.rfind(R"({"components":{"schemas":{"BookDefinition":{"properties":)", 0), 0u);
  EXPECT_NE(text.find(R"("servers":[{"name":"Local Development","url":)"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(core::json::dump(openrpc_document()), text);
}

// The documented methods are the dispatcher's, less the ones the document
// leaves out by design; every documented method is served.
TEST(OpenRpcDocument, DescribesServedMethods) {
  std::set<std::string> documented;
  const Value doc = openrpc_document();
  for (const auto& m : doc["methods"]) documented.insert(m["name"].get<std::string>());
  const std::set<std::string> undocumented_by_design = {"books.list", "books.get", "books.getPages", "books.pdf",
                                                        "search.query", "collections.add", "collections.remove",
                                                        "collections.exportToDir"};
  for (auto name : served_method_names()) {
    EXPECT_TRUE(documented.count(std::string(name)) || undocumented_by_design.count(std::string(name))) << name;
  }
  // Both iterators come from the same static vector, as served_method_names() returns a reference.
  // Equal sizes of set and vector prove that no name repeats; find_method would reach only the
  // first of two. The 36 are the 28 documented methods plus the 8 left out, so a new method
  // changes these counts too.
  std::set<std::string> served(served_method_names().begin(), served_method_names().end());
  EXPECT_EQ(served.size(), 36u);
  EXPECT_EQ(served_method_names().size(), 36u);
  // Collected into a vector so that a failure prints the offending names.
  std::vector<std::string> documented_not_served;
  for (const auto& name : documented) {
    if (!served.count(name)) documented_not_served.push_back(name);
  }
  EXPECT_EQ(documented_not_served, std::vector<std::string>{});
}

// Validation against the official OpenRPC meta-schema, with the pinned npm
// packages installed once into the build tree.
TEST(OpenRpcDocument, ValidAgainstMetaSchema) {
  auto judge = core::testing::install_npm_judge(std::string(ORVO_SOURCE_DIR) + "/server/web/rpc/testdata/openrpc-judge",
                                                std::filesystem::path(ORVO_BIN_DIR).parent_path() / "npm" / "openrpc");
  ASSERT_TRUE(judge.ok()) << judge.error();
  const std::filesystem::path npm_dir = *judge;
  const auto doc_path = npm_dir / "document.json";
  // The temporary stream closes at the end of this statement, so the text is flushed before node
  // opens the file.
  std::ofstream(doc_path) << core::json::dump(openrpc_document());
  auto run = core::run_process({"node", std::string(ORVO_SOURCE_DIR) + "/server/web/rpc/testdata/validate_openrpc.mjs",
                                npm_dir.string(), doc_path.string()},
                               core::testing::hermetic());
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  EXPECT_TRUE(run.value().success()) << run.value().out << run.value().err;
}

}  // namespace
}  // namespace orvo::server::rpc
