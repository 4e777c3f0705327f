// A books root in a temporary folder with a state pointing at it, and a
// caller that gives a method's result or its error as one JSON value.
#pragma once

#include <gtest/gtest.h>

#include "library/books/book_test_support.hpp"
#include "server/web/rpc/rpc_methods.hpp"

namespace orvo::server::rpc::testing {

using library::testing::test_book;
using library::testing::test_page;
using library::testing::write_test_book;

inline Value error_value(std::int64_t code, const std::string& message) {
  return Value{{"code", code}, {"message", message}};
}

inline Value outcome_value(const MethodResult& r) {
  return r.ok() ? r.value() : error_value(r.error().code, r.error().message);
}

class RpcFixture : public ::testing::Test {
 protected:
  // The books root is `root_below` inside the temporary folder; no embedder.
  explicit RpcFixture(const std::string& root_below = "") {
    app_.libraries_dir = root_below.empty() ? dir_.path() : dir_.path() / root_below;
    app_.embedder_url = "unix://" + (dir_.path() / "no-embedder.sock").string();
  }
  Value call(const Value& params, MethodResult (*method)(const Value&, const AppState&)) {
    return outcome_value(method(params, app_));
  }

  library::testing::TempDir dir_;
  AppState app_;
};

}  // namespace orvo::server::rpc::testing
