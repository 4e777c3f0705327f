/*
 * Feeds whole request bodies to the dispatcher and compares complete answer texts, so member order
 * and the echoed id are checked along with the result. The fixture gives the dispatcher an empty
 * libraries folder; a test that needs a book writes it there and rebuilds the book list. Kept
 * answers are checked by asking memory first, then the blocking path, then memory again, because
 * for the book list methods it is the blocking call that makes the answer memory gives later. The
 * envelope writer is tested alone, without any state.
 */
#include "server/web/rpc/rpc_dispatch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "library/books/book_list.hpp"
#include "library/doctree/test_dir.hpp"

namespace orvo::server::rpc {
namespace {

struct Case {
  const char* name;
  std::string body;
  std::string answer;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.libraries_dir = dir_.path();
    // Nothing here creates this socket, so the answers do not depend on an embedder running on the
    // machine.
    app_.embedder_url = "unix://" + (dir_.path() / "no-embedder.sock").string();
  }
  // Declared before app_ and so destroyed after it: the folder outlasts the state that points to
  // it.
  library::testing::TempDir dir_;
  AppState app_;
};

TEST_F(DispatchTest, EnvelopeAndErrorCodes) {
  // Stops inside the message string: a case adds the method name, the closing quote and brace,
  // then the id.
  const std::string not_found = R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: )";
  const std::string parse_error = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})";
  const std::string logs = R"("result":{"logs":[]})";
  std::string deep = R"({"jsonrpc":"2.0","method":"admin.logs.get","params":)";
  std::string deep_ok = deep;
  // The request is level 1: params may nest to level 127, not 128.
  for (int i = 0; i < 126; ++i) deep_ok += "[";
  for (int i = 0; i < 126; ++i) deep_ok += "]";
  deep_ok += R"(,"id":1})";
  // Copied from deep, which holds no bracket yet: 127 arrays inside the request object reach level
  // 128, one more than the reader takes.
  std::string too_deep = deep;
  for (int i = 0; i < 127; ++i) too_deep += "[";
  for (int i = 0; i < 127; ++i) too_deep += "]";
  too_deep += R"(,"id":1})";

  // A body that cannot be read as a request gets -32700 with a null id even if it carried one, as
  // the case with id 1 and no method shows. One that reads but whose version is not exactly 2.0
  // gets -32600 and keeps its id. An object id comes back with its keys sorted.
  const Case cases[] = {
      {"fixed member order", R"({"id":7,"method":"admin.logs.get","jsonrpc":"2.0"})",
       R"({"jsonrpc":"2.0",)" + logs + R"(,"id":7})"},
      {"no id", R"({"jsonrpc":"2.0","method":"admin.logs.get"})", R"({"jsonrpc":"2.0",)" + logs + R"(,"id":null})"},
      {"null id and params", R"({"jsonrpc":"2.0","method":"admin.logs.get","params":null,"id":null})",
       R"({"jsonrpc":"2.0",)" + logs + R"(,"id":null})"},
      {"object id echoed", R"({"jsonrpc":"2.0","method":"nope","id":{"b":1,"a":[2]}})",
       not_found + R"(nope"},"id":{"a":[2],"b":1}})"},
      {"string id on -32600", R"({"jsonrpc":"1.0","method":"admin.logs.get","id":"x"})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":"x"})"},
      {"version with a space", R"({"jsonrpc":"2.0 ","method":"admin.logs.get","id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":1})"},
      {"numeric version", R"({"jsonrpc":2.0,"method":"admin.logs.get","id":1})", parse_error},
      {"batch", R"([{"jsonrpc":"2.0","method":"admin.logs.get","id":1}])", parse_error},
      {"positional", R"(["2.0","admin.logs.get",null,5])", R"({"jsonrpc":"2.0",)" + logs + R"(,"id":5})"},
      {"positional of three", R"(["2.0","admin.logs.get",null])", parse_error},
      {"positional of five", R"(["2.0","admin.logs.get",null,1,2])", parse_error},
      {"positional number first", R"([2,"admin.logs.get",null,1])", parse_error},
      {"letter case", R"({"jsonrpc":"2.0","method":"Admin.logs.get","id":1})",
       not_found + R"(Admin.logs.get"},"id":1})"},
      {"trailing space in name", R"({"jsonrpc":"2.0","method":"admin.logs.get ","id":1})",
       not_found + R"(admin.logs.get "},"id":1})"},
      {"unknown member skipped", R"({"jsonrpc":"2.0","method":"admin.logs.get","extra":[1],"id":2})",
       R"({"jsonrpc":"2.0",)" + logs + R"(,"id":2})"},
      {"duplicate method", R"({"jsonrpc":"2.0","method":"admin.logs.get","method":"x","id":1})", parse_error},
      {"missing method", R"({"jsonrpc":"2.0","id":1})", parse_error},
      {"method not a string", R"({"jsonrpc":"2.0","method":5,"id":1})", parse_error},
      {"empty body", "", parse_error},
      {"not JSON", "hello", parse_error},
      {"trailing characters", R"({"jsonrpc":"2.0","method":"admin.logs.get"} x)", parse_error},
      {"whitespace around", " \t\r\n{\"jsonrpc\":\"2.0\",\"method\":\"admin.logs.get\",\"id\":3}\n ",
       R"({"jsonrpc":"2.0",)" + logs + R"(,"id":3})"},
      {"depth 127", deep_ok, R"({"jsonrpc":"2.0",)" + logs + R"(,"id":1})"},
      {"depth 128", too_deep, parse_error},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handle_rpc_request(app_, c.body), c.answer) << c.name;
  }
}

TEST_F(DispatchTest, ParamsNullIsAbsent) {
  // books.get reads its name from params; null and absent both miss it.
  const std::string missing =
      R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: missing 'name' parameter"},"id":1})";
  EXPECT_EQ(handle_rpc_request(app_, R"({"jsonrpc":"2.0","method":"books.get","params":null,"id":1})"), missing);
  EXPECT_EQ(handle_rpc_request(app_, R"({"jsonrpc":"2.0","method":"books.get","id":1})"), missing);
}

// Methods answered from the book list are answered from memory once the pool
// has answered the same params at the list's present version, each request
// with its own id; a rebuild of the list sends them to the pool again.
TEST_F(DispatchTest, BookListAnswersAreKeptPerVersion) {
  dir_.write("lib/books/guide/book.json",
             R"({"title":"Guide","pages":[],"images":[],"files":[],"generate_toc":false,"toc_depth":0})");
  // The list is made from the files on disk, so the rebuild must follow the write.
  library::rebuild_book_list(dir_.path());
  const std::string list = R"({"jsonrpc":"2.0","method":"books.list","id":1})";
  const std::string get = R"({"jsonrpc":"2.0","method":"books.get","params":{"name":"guide"},"id":"a"})";
  const std::string pages = R"({"jsonrpc":"2.0","method":"books.getPages","params":["guide"],"id":2})";
  // The first look must find nothing for the later bodies too: the answer kept for books.list does
  // not serve books.get. The blocking call in the middle makes the answer that the last look
  // finds.
  for (const std::string& body : {list, get, pages}) {
    EXPECT_EQ(answer_rpc_from_memory(app_, body), std::nullopt) << body;
    const std::string answer = handle_rpc_request(app_, body);
    EXPECT_EQ(answer_rpc_from_memory(app_, body), std::optional<std::string>(answer)) << body;
  }
  // Other params, another id: the id is the request's own.
  EXPECT_EQ(answer_rpc_from_memory(app_, R"({"jsonrpc":"2.0","method":"books.get","params":{"name":"x"},"id":1})"),
            std::nullopt);
  // The kept answer was made for id 1, yet this request gets the same result under its own id 7.
  const auto other_id = answer_rpc_from_memory(app_, R"({"jsonrpc":"2.0","method":"books.list","id":7})");
  ASSERT_TRUE(other_id.has_value());
  EXPECT_TRUE(other_id->ends_with(R"(,"id":7})")) << *other_id;
  EXPECT_NE(other_id->find("Guide"), std::string::npos);

  dir_.write("lib/books/more/book.json",
             R"({"title":"More","pages":[],"images":[],"files":[],"generate_toc":false,"toc_depth":0})");
  library::rebuild_book_list(dir_.path());
  // This same body was answered from memory before the rebuild; the kept answer belongs to the
  // earlier version of the list.
  EXPECT_EQ(answer_rpc_from_memory(app_, list), std::nullopt);
  EXPECT_NE(handle_rpc_request(app_, list).find("More"), std::string::npos);
}

// The response carries id 1 but the expected answer has a null id: the fixed text takes nothing
// from the response. The byte 0xff never occurs in UTF-8, which is what makes the string
// unwritable.
TEST(RpcResponseWrite, UnwritableAnswerIsAFixedInternalError) {
  // A result holding bytes that are not UTF-8 cannot be written as JSON.
  RpcResponse r = RpcResponse::success(1, Value(std::string("\xff\xfe")));
  EXPECT_EQ(write_rpc_response(r),
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error: the answer could not be written"},"id":null})");
}

}  // namespace
}  // namespace orvo::server::rpc
