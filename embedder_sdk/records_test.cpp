/*
 * Pins down the JSON form of the embedder records in both directions. The reading tests send JSON
 * text through parse and a record's from_json and compare the exact error text, so a reworded
 * message in the JSON layer fails here too. The table helper expect_reads looks only at success or
 * error, which is why field values are checked separately after the tables. The writing test dumps
 * what to_json builds and compares whole strings, which makes member order part of the check. The
 * tests share no state and need no running service.
 */
#include "embedder_sdk/records.hpp"

#include <string>

#include <gtest/gtest.h>

namespace orvo::embedder_sdk {
namespace {

// A bad literal marks the test as failed but does not stop it: the fatal ASSERT macros work only
// in functions that return void. The null value returned then goes on to the reader.
Value parse(std::string_view text) {
  auto v = core::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : Value();
}

// One JSON text and the error it must give, compared whole and not by its start.
struct ReadCase {
  const char* input;
  std::string error;  // empty: the read succeeds
};

// R cannot be deduced from the braced list, so the caller names it. A fatal failure in here ends
// this table only; the calling test goes on after it.
template <class R>
void expect_reads(std::initializer_list<ReadCase> cases) {
  for (const auto& c : cases) {
    auto r = R::from_json(parse(c.input));
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.input << ": " << (r.ok() ? "" : r.error());
    } else {
      // Stops at an unexpected success, because the next line would ask a good result for its
      // error.
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error(), c.error) << c.input;
    }
  }
}

// Arrays of the wrong length get two different messages: two items name the struct and its 4
// elements, five items say that fewer were expected. 9223372036854775808 is 2^63, one above the
// largest signed 64-bit integer, so it is an invalid value and not an invalid type.
TEST(RecordsTest, HealthOutputReading) {
  expect_reads<HealthOutput>({
      {"{}", ""},
      {R"({"doc_count":12,"models_loaded":true,"reranker_available":false,"status":"ok","version":"2"})", ""},
      {R"({"doc_count":null,"status":null})", ""},
      {R"([3,true,false,"ok"])", ""},
      {R"({"doc_count":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"models_loaded":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"status":7})", "invalid type: integer `7`, expected a string"},
      {R"({"doc_count":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"([3,true])", "invalid length 2, expected struct HealthOutput with 4 elements"},
      {R"([3,true,false,"ok",1])", "invalid length 5, expected fewer elements in array"},
      {R"("ok")", "invalid type: string \"ok\", expected struct HealthOutput"},
      {"null", "invalid type: null, expected struct HealthOutput"},
  });
  // Shows which slot feeds which member, and that a negative count is accepted.
  auto h = HealthOutput::from_json(parse(R"([-5,true,false,"ok"])"));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->doc_count, -5);
  EXPECT_EQ(h->models_loaded, true);
  EXPECT_EQ(h->reranker_available, false);
  EXPECT_EQ(h->status, "ok");
  auto empty = HealthOutput::from_json(parse("{}"));
  ASSERT_TRUE(empty.ok());
  // The optionals are tested for presence, not for value, so a models_loaded that was read as
  // false would fail this check too.
  EXPECT_FALSE(empty->doc_count || empty->models_loaded || empty->reranker_available || empty->status);
}

// Trailing slots cannot be left off the positional form: [384] fails, and a missing value has to
// be written as null, as in [384,[],null].
TEST(RecordsTest, EmbedOutputReading) {
  expect_reads<EmbedOutput>({
      {R"({"embeddings":[{"values":[1]},[2],"x"],"precision":"f32"})", ""},
      {R"({"dimensions":768.5})", "invalid type: floating point `768.5`, expected i64"},
      {R"({"embeddings":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"precision":32})", "invalid type: integer `32`, expected a string"},
      {R"([384])", "invalid length 1, expected struct EmbedOutput with 3 elements"},
      {R"([384,[],null,1])", "invalid length 4, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct EmbedOutput"},
  });
  auto e = EmbedOutput::from_json(parse(R"([384,[],null])"));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->dimensions, 384);
  // An empty array still sets the member. This is asserted because the next line reaches through
  // the optional.
  ASSERT_TRUE(e->embeddings);
  EXPECT_TRUE(e->embeddings->empty());
  EXPECT_FALSE(e->precision);
  // Elements are kept as sent, whatever their shape.
  auto kept = EmbedOutput::from_json(parse(R"({"embeddings":[{"values":[1]},[2],"x"]})"));
  ASSERT_TRUE(kept.ok());
  // Wrapping the vector in a Value lets the whole list be compared as one text.
  EXPECT_EQ(core::json::dump(Value(*kept->embeddings)), R"([{"values":[1]},[2],"x"])");
}

// Both records are read by the same template, so the struct name in the messages shows that each
// passes its own. 5.0 is refused for an integer although it is whole: what counts is that it was
// written as floating point.
TEST(RecordsTest, AddOutputsReading) {
  expect_reads<IndexAddOutput>({
      {R"({"added":-1,"namespace":"lib","total":3,"extra":[1]})", ""},
      {R"({"added":5.0})", "invalid type: floating point `5.0`, expected i64"},
      {R"({"total":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"namespace":1})", "invalid type: integer `1`, expected a string"},
      {R"("done")", "invalid type: string \"done\", expected struct IndexAddOutput"},
      {R"([1,"n"])", "invalid length 2, expected struct IndexAddOutput with 3 elements"},
  });
  expect_reads<VectorsAddOutput>({
      {R"([2,"lib",7])", ""},
      {R"([])", "invalid length 0, expected struct VectorsAddOutput with 3 elements"},
      {"{\"added\":\"2\"}", "invalid type: string \"2\", expected i64"},
      {"1", "invalid type: integer `1`, expected struct VectorsAddOutput"},
  });
  auto a = IndexAddOutput::from_json(parse(R"({"added":-1,"namespace":"lib","total":3})"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->added, -1);
  EXPECT_EQ(a->namespace_, "lib");
  EXPECT_EQ(a->total, 3);
}

// Null in place of the vector means absent, but null inside it is an error. Conversion goes one
// way: the integer 1 is accepted as a double element, while 2.0 is refused for `dimensions`.
TEST(RecordsTest, VectorsGetOutputReading) {
  expect_reads<VectorsGetOutput>({
      {R"({"vector":null})", ""},
      {R"({"vector":[1,null]})", "invalid type: null, expected f64"},
      {R"({"vector":"1,2"})", "invalid type: string \"1,2\", expected a sequence"},
      {R"({"dimensions":2.0})", "invalid type: floating point `2.0`, expected i64"},
      {R"({"text":false})", "invalid type: boolean `false`, expected a string"},
      {R"([2,"id","ns","t"])", "invalid length 4, expected struct VectorsGetOutput with 5 elements"},
      {R"([2,"id","ns","t",[],0])", "invalid length 6, expected fewer elements in array"},
  });
  auto g = VectorsGetOutput::from_json(parse(R"({"vector":[1,2.5,-3],"id":"d"})"));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(*g->vector, (std::vector<double>{1.0, 2.5, -3.0}));
  EXPECT_EQ(g->id, "d");
  auto none = VectorsGetOutput::from_json(parse(R"({"vector":null})"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->vector);
}

// parse returns a temporary, so the SearchOutput reads in this test pick the moving overload. The
// copying one is covered by the comparison test below.
TEST(RecordsTest, SearchAndStatsOutputReading) {
  expect_reads<SearchOutput>({
      {R"({"hits":[1,"x",{"id":"a"}]})", ""},
      {R"([])", "invalid length 0, expected struct SearchOutput with 2 elements"},
      {R"([[],"ns",3])", "invalid length 3, expected fewer elements in array"},
      {R"({"hits":{}})", "invalid type: map, expected a sequence"},
  });
  // The null fills the first slot without setting hits, which keeps "ns" in the second.
  auto s = SearchOutput::from_json(parse(R"([null,"ns"])"));
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->hits);
  EXPECT_EQ(s->namespace_, "ns");

  expect_reads<StatsOutput>({
      {"{}", ""},
      {R"([1])", "invalid length 1, expected struct StatsOutput with 5 elements"},
      {R"({"namespace":[]})", "invalid type: sequence, expected a string"},
  });
  // A section may be a bare number or a nested object. Null `memory` and missing `config` end up
  // the same, both unset.
  auto st = StatsOutput::from_json(parse(R"({"documents":42,"memory":null,"storage":{"a":[1,{"b":2}]}})"));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st->documents, Value(42));
  EXPECT_FALSE(st->memory);
  EXPECT_FALSE(st->config);
  EXPECT_EQ(core::json::dump(*st->storage), R"({"a":[1,{"b":2}]})");
}

// The moving form reads what the copying form reads: the same hits, the
// same namespace and, for a bad answer, the same first error.
TEST(RecordsTest, SearchOutputReadsAlikeFromACopyAndFromAMovedValue) {
  // The row with hits {} and namespace 7 has two faults and so shows which is reported first. The
  // row with hits [] and namespace 7 passes the hits check and fails only at the namespace.
  const char* inputs[] = {
      R"({"hits":[1,"x",{"id":"a","metadata":{"book":"b"}}],"namespace":"ns"})",
      R"([[{"id":"a"}],"ns"])",
      R"([null,"ns"])",
      R"({"hits":null})",
      R"({})",
      R"({"hits":{},"namespace":7})",
      R"({"hits":[],"namespace":7})",
      R"({"hits":"x"})",
      R"([])",
      R"(3)",
  };
  for (const char* input : inputs) {
    // A const named value picks the copying overload and the temporary below picks the moving one.
    // The text is parsed twice so that the moving form has a value of its own to empty.
    const Value kept = parse(input);
    auto copied = SearchOutput::from_json(kept);
    auto moved = SearchOutput::from_json(parse(input));
    // Both forms must agree on success before either one's error or members are read.
    ASSERT_EQ(copied.ok(), moved.ok()) << input;
    if (!copied.ok()) {
      EXPECT_EQ(moved.error(), copied.error()) << input;
      continue;
    }
    // Compares the optionals themselves, so an unset list and an empty one count as different.
    EXPECT_EQ(moved->hits, copied->hits) << input;
    EXPECT_EQ(moved->namespace_, copied->namespace_) << input;
  }
}

// The list record has a single field, so its positional form must hold exactly one item, the list
// itself: [] is too short and [[],[]] too long.
TEST(RecordsTest, NamespaceOutputsReading) {
  expect_reads<NamespaceCreateOutput>({
      {R"({"created":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"("made")", "invalid type: string \"made\", expected struct NamespaceCreateOutput"},
      {R"([true])", "invalid length 1, expected struct NamespaceCreateOutput with 2 elements"},
  });
  auto c = NamespaceCreateOutput::from_json(parse(R"([true,"lib"])"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->created, true);
  EXPECT_EQ(c->name, "lib");

  expect_reads<NamespaceListOutput>({
      {R"({})", ""},
      {R"({"namespaces":null})", ""},
      {R"({"namespaces":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"([])", "invalid length 0, expected struct NamespaceListOutput with 1 element"},
      {R"([[],[]])", "invalid length 2, expected fewer elements in array"},
  });
}

// The rows fill the structs by position, so moving a member in its declaration changes what they
// mean or stops them compiling.
TEST(RecordsTest, ParamsWriting) {
  struct Case {
    const char* name;
    OrderedValue written;
    std::string expected;
  };
  // The -1 and the false show that a member which is set is written whatever its value; to_json
  // checks no range.
  SearchParams all;
  all.query = "q";
  all.top_k = -1;
  all.namespace_ = "lib";
  all.use_reranker = false;
  all.filters = std::map<std::string, std::string>{{"book", "b"}};
  // emplace() makes the filters present but empty, which must give {}, unlike the unset filters of
  // the "search query only" row.
  SearchParams empty_filters;
  empty_filters.query = "";
  empty_filters.filters.emplace();
  // In the sorted members row the document is given as text, id, metadata and comes out as id,
  // metadata, text, with a before z inside. The outer keys keep the order in which to_json sets
  // them.
  const Case cases[] = {
      {"embed", EmbedParams{{"b", "a"}}.to_json(), R"({"texts":["b","a"]})"},
      {"index.add empty", IndexAddParams{}.to_json(), R"({"docs":[]})"},
      {"index.add sorted members",
       IndexAddParams{{parse(R"({"text":"t","id":"1","metadata":{"z":1,"a":2}})")}, "lib"}.to_json(),
       R"({"docs":[{"id":"1","metadata":{"a":2,"z":1},"text":"t"}],"namespace":"lib"})"},
      {"vectors.add", VectorsAddParams{{parse(R"({"vector":[0.5],"id":"x"})")}, std::nullopt}.to_json(),
       R"({"entries":[{"id":"x","vector":[0.5]}]})"},
      {"vectors.get empty id", VectorsGetParams{"", std::nullopt}.to_json(), R"({"id":""})"},
      {"vectors.get", VectorsGetParams{"d", "lib"}.to_json(), R"({"id":"d","namespace":"lib"})"},
      {"search query only", SearchParams{"q", {}, {}, {}, {}}.to_json(), R"({"query":"q"})"},
      {"search all", all.to_json(),
       R"({"query":"q","top_k":-1,"namespace":"lib","use_reranker":false,"filters":{"book":"b"}})"},
      {"search empty filters", empty_filters.to_json(), R"({"query":"","filters":{}})"},
      {"stats", StatsParams{}.to_json(), "{}"},
      {"stats namespace", StatsParams{"lib"}.to_json(), R"({"namespace":"lib"})"},
      {"namespace.create", NamespaceCreateParams{"lib"}.to_json(), R"({"name":"lib"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::json::dump(c.written), c.expected) << c.name;
}

}  // namespace
}  // namespace orvo::embedder_sdk
