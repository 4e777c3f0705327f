/*
 * Pins the JSON layer's behaviour by running short literal texts and values through it and
 * comparing values, number kinds, fault texts and positions. Several tests loop over a case table
 * and stream the case's text on failure, so a failing row can be told apart. The tests share no
 * state and may run in any order. A RecordReader keeps a pointer into the value it was opened on,
 * so a test that queries a reader holds the parsed value in a named local; a temporary is passed
 * only where just the error string is taken.
 */
#include "core/json/json.hpp"

#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace orvo::core::json {
namespace {

TEST(JsonParse, AcceptsAndRejects) {
  struct Case {
    std::string text;
    bool ok;
    std::string error_prefix;
  };
  // Near misses sit next to good texts: 1e400 is past the largest double (about 1.8e308) and must
  // be refused rather than read as infinity, \xc3 needs a continuation byte and \x28 is not one,
  // and "nul" runs out of text before it can be called a wrong word.
  const Case cases[] = {
      {R"({"a":1,"b":[true,null,"x"]})", true, ""},
      {"{\"a\":1}\n", true, ""},
      {"  [1, 2]  ", true, ""},
      {"", false, "EOF while parsing a value"},
      {"{\"a\":1} x", false, "trailing characters"},
      {"{\"a\":1,\"a\":2}", false, "duplicate field `a`"},
      {"{\"a\":1,}", false, "key must be a string"},
      {"[1,]", false, "expected value"},
      {"\"\xff\"", false, "invalid unicode code point"},
      {"\"\xc3\x28\"", false, "invalid unicode code point"},
      {"01", false, "invalid number"},
      {"1e400", false, "number out of range"},
      {"-1e400", false, "number out of range"},
      {"\"\\ud800\"", false, "unexpected end of hex escape"},
      {"\"a\nb\"", false, "control character"},
      {"nul", false, "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) {
      // rfind with start 0 can match only at the front, so this is a starts-with check, and the
      // message may go on after the prefix.
      EXPECT_EQ(r.error().message.rfind(c.error_prefix, 0), 0u)
          << c.text << " -> " << r.error().to_string();
    }
  }
}

TEST(JsonParse, ReportsLineAndColumn) {
  // The third line is "} x": the brace is column 1, the space column 2, and the fault is placed on
  // the x in column 3.
  auto r = parse("{\n  \"a\": 1\n} x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "trailing characters at line 3 column 3");
}

TEST(JsonParse, DepthLimit) {
  // 200 levels lie between the default limit of 128 and the 300 set below, so the same text fails
  // with one and passes with the other.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(parse(deep).ok());
  ParseOptions wide;
  wide.max_depth = 300;
  EXPECT_TRUE(parse(deep, wide).ok());
  // These brackets are never closed, so getting the depth fault instead of an EOF fault shows that
  // the limit is checked while arrays open, not after the text has been read.
  EXPECT_EQ(parse(std::string(100000, '[')).error().message, "recursion limit exceeded");
}

TEST(JsonParse, DuplicatesKeepLastOnlyUnderGivenPaths) {
  ParseOptions opt;
  opt.keep_last_duplicates_under = {"/result"};
  auto ok = parse(R"({"result":{"a":1,"a":2,"b":{"c":1,"c":3}},"id":1})", opt);
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ((*ok)["result"]["a"], 2);
  EXPECT_EQ((*ok)["result"]["b"]["c"], 3);
  // "/result" covers what is inside the member, not the member itself, whose repeat happens in the
  // top-level object.
  EXPECT_FALSE(parse(R"({"result":1,"result":2})", opt).ok());
  // Paths match by whole steps: "/results" merely begins with the same characters as "/result" and
  // gets no leniency.
  EXPECT_FALSE(parse(R"({"results":{"a":1,"a":2}})", opt).ok());

  // Repeats are kept last everywhere but for the named members.
  ParseOptions only;
  only.keep_last_duplicates_under = {""};
  // Each path names one exact place. Below, the repeated id inside "e" is /e/id and the repeated m
  // is /error/m, so neither is caught by these two.
  only.unique_members = {"/id", "/error/code"};
  auto skipped = parse(R"({"x":1,"x":2,"e":{"id":1,"id":2},"error":{"m":1,"m":2},"id":1})", only);
  ASSERT_TRUE(skipped.ok()) << skipped.error().to_string();
  EXPECT_EQ((*skipped)["x"], 2);
  EXPECT_EQ(parse(R"({"id":1,"id":2})", only).error().message, "duplicate field `id`");
  EXPECT_EQ(parse(R"({"error":{"code":1,"code":2}})", only).error().message, "duplicate field `code`");

  // A slash or tilde in a member name is part of the name, not a step into
  // an object: these members are not the unique ones.
  auto escaped = parse(R"({"error/code":1,"error/code":2,"id~":1,"id~":2,"error":{"code":3}})", only);
  ASSERT_TRUE(escaped.ok()) << escaped.error().to_string();
  EXPECT_EQ((*escaped)["error/code"], 2);
  ParseOptions named;
  named.keep_last_duplicates_under = {""};
  // In a JSON pointer ~1 stands for a slash and ~0 for a tilde, so these name the top-level
  // members a/b and c~. The nested member b inside a has the path /a/b, which is different, and
  // may still repeat.
  named.unique_members = {"/a~1b", "/c~0"};
  EXPECT_EQ(parse(R"({"a/b":1,"a/b":2})", named).error().message, "duplicate field `a/b`");
  EXPECT_EQ(parse(R"({"c~":1,"c~":2})", named).error().message, "duplicate field `c~`");
  EXPECT_TRUE(parse(R"({"a":{"b":1,"b":2}})", named).ok());
}

// A number too small for a double is not an error, unlike one too large. The smallest positive
// double is about 4.94e-324, so the tipping point is half of that, about 2.47e-324: 2.4e-324 goes
// to zero and 2.5e-324 goes up to the smallest double. In the last case the exponent alone is in
// range, and only together with the leading zeros does the number underflow.
TEST(JsonParse, UnderflowReadsAsTheNearestDouble) {
  struct Case {
    const char* text;
    double want;
  };
  const Case cases[] = {
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"2.4e-324", 0.0},
      {"2.5e-324", 4.9406564584124654e-324},
      {"4.9e-324", 4.9406564584124654e-324},
      {"1e-310", 1e-310},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000001e-300", 0.0},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
    // A result of zero must still be a float and not turn into the integer 0.
    ASSERT_TRUE(r->is_number_float()) << c.text;
    const double got = r->get<double>();
    EXPECT_EQ(got, c.want) << c.text;
    // -0.0 == 0.0 holds, so the comparison above cannot see a lost minus sign.
    EXPECT_EQ(std::signbit(got), std::signbit(c.want)) << c.text;
  }
}

TEST(JsonParse, TellsIntegersFromFloats) {
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value; one more no longer fits
  // and is read as a float instead of failing.
  auto v = parse(R"([3, 3.0, -5, 18446744073709551615, 18446744073709551616])").value();
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_TRUE(v[1].is_number_float());
  // nlohmann's is_number_integer is true for signed and unsigned integers alike, so this tells -5
  // only from a float.
  EXPECT_TRUE(v[2].is_number_integer());
  EXPECT_TRUE(v[3].is_number_unsigned());
  EXPECT_TRUE(v[4].is_number_float());
}

TEST(JsonParse, EscapesAndSurrogates) {
  auto v = parse(R"("a\"\\\/\n\u00e9\ud83d\ude00")").value();
  EXPECT_EQ(v.get<std::string>(), "a\"\\/\n\xc3\xa9\xf0\x9f\x98\x80");
}

// Plain string text is scanned several bytes at a time: a byte that ends the
// plain run is found wherever it falls in such a block, and one just past a
// block is not missed.
TEST(JsonParse, StringBytesFoundAtEveryOffset) {
  struct Case {
    const char* name;
    std::string byte;                   // placed after `offset` plain bytes
    // An empty string here is a real result, the closing quote at offset 0, so refusal needs its
    // own state.
    std::optional<std::string> decoded;  // none: the text is refused
    const char* error = "";
  };
  const Case cases[] = {
      {"closing quote", "\"", std::string(), ""},
      {"escape", "\\n", std::string("\n"), ""},
      {"two-byte character", "\xc3\xa9", std::string("\xc3\xa9"), ""},
      {"four-byte character", "\xf0\x9f\x98\x80", std::string("\xf0\x9f\x98\x80"), ""},
      {"control character", "\x01", std::nullopt, "control character (\\u0000-\\u001F) found while parsing a string"},
      {"DEL is plain", "\x7f", std::string("\x7f"), ""},
      {"space is plain", " ", std::string(" "), ""},
      {"stray continuation byte", "\x80", std::nullopt, "invalid unicode code point"},
  };
  for (const auto& c : cases) {
    // Offsets 0 to 17 put the byte at each place in a block of up to 16 bytes and also just beyond
    // it.
    for (std::size_t offset = 0; offset <= 17; ++offset) {
      SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(offset));
      const std::string lead(offset, 'a');
      // After a closing quote the rest is outside the string.
      const bool closes = c.byte == "\"";
      // The plain tail shows that scanning resumes properly after the byte. The closing quote gets
      // no tail, as that would be a trailing characters fault.
      const std::string text = "\"" + lead + c.byte + (closes ? "" : "bcdefghij\"");
      auto v = parse(text);
      if (!c.decoded) {
        ASSERT_FALSE(v.ok());
        EXPECT_EQ(v.error().message, c.error);
        // Columns count from 1 and the opening quote takes the first, so with offset 0 the bad
        // byte is in column 2.
        EXPECT_EQ(v.error().column, offset + 2);
        continue;
      }
      ASSERT_TRUE(v.ok()) << v.error().to_string();
      EXPECT_EQ(v->get<std::string>(), lead + *c.decoded + (closes ? "" : "bcdefghij"));
    }
  }
}

TEST(JsonWrite, OrderAndFloats) {
  OrderedValue o;
  o["jsonrpc"] = "2.0";
  o["method"] = "health";
  o["params"] = Value::object();
  o["id"] = 1u;
  EXPECT_EQ(write(o).value(), R"({"jsonrpc":"2.0","method":"health","params":{},"id":1})");
  // Sorting is by byte value, so B (0x42) comes before a (0x61) whatever the order of insertion.
  Value sorted;
  sorted["b"] = 1;
  sorted["a"] = 2;
  sorted["B"] = 3;
  EXPECT_EQ(dump(sorted), R"({"B":3,"a":2,"b":1})");
  Value f = f32_as_written(0.7f);
  EXPECT_EQ(dump(f), "0.7");
  // A plain cast keeps the float's exact binary value, and the nearby double needs 16 digits;
  // f32_as_written is what avoids this.
  EXPECT_EQ(dump(Value(static_cast<double>(0.9f))), "0.8999999761581421");
  EXPECT_FALSE(write(Value(std::string("\xff"))).ok());
}

TEST(JsonWrite, FloatForms) {
  EXPECT_EQ(format_f64(1.0), "1.0");
  EXPECT_EQ(format_f64(0.1), "0.1");
  EXPECT_EQ(format_f64(1e16), "1e16");
  EXPECT_EQ(format_f64(1.5e-7), "1.5e-7");
  EXPECT_EQ(format_f32(0.9f), "0.9");
  EXPECT_EQ(format_f64(static_cast<double>(0.9f)), "0.8999999761581421");
}

// A string appended as text reads exactly as the tree writer writes it,
// every byte that needs an escape included; invalid UTF-8 fails as it does there.
TEST(JsonWrite, AppendedStringsMatchTheWriter) {
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control.push_back(static_cast<char>(c));
  const std::string texts[] = {
      "", "plain words", "quote \" and backslash \\ and slash /", every_control, "tab\there\nnext\r\n",
      "del \x7f kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::string("nul \0 inside", 13),
  };
  for (const auto& t : texts) {
    // The leading x shows that text is added after what is there, and in the failure loop below
    // that nothing is left behind.
    std::string out = "x";
    ASSERT_TRUE(append_string(out, t)) << t;
    EXPECT_EQ(out, "x" + write(Value(t)).value()) << t;
  }
  // "a\xff" goes wrong only after a good byte, which would expose a half-finished append;
  // "\xed\xa0\x80" is the surrogate U+D800 put into bytes, which UTF-8 forbids.
  for (const std::string bad : {"a\xff", "\xc3\x28", "\xed\xa0\x80"}) {
    std::string out = "x";
    EXPECT_FALSE(write(Value(bad)).ok());
    EXPECT_FALSE(append_string(out, bad));
    EXPECT_EQ(out, "x");
  }
}

TEST(JsonDescribe, FaultTexts) {
  EXPECT_EQ(invalid_type(Value("x"), "i64"), "invalid type: string \"x\", expected i64");
  EXPECT_EQ(invalid_type(Value(1.5), "i64"), "invalid type: floating point `1.5`, expected i64");
  // The .0 stays in the text so that the reader of the fault can see why 3.0 was not taken as an
  // integer.
  EXPECT_EQ(invalid_type(Value(3.0), "i64"), "invalid type: floating point `3.0`, expected i64");
  EXPECT_EQ(invalid_type(Value(true), "a string"), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(invalid_type(Value(nullptr), "f64"), "invalid type: null, expected f64");
  EXPECT_EQ(invalid_type(Value::object(), "a sequence"), "invalid type: map, expected a sequence");
  EXPECT_EQ(invalid_type(Value::array(), "a string"), "invalid type: sequence, expected a string");
  // 9223372036854775808 is 2^63, one past the largest i64. The kind is right and only the range is
  // wrong, hence "invalid value" and not "invalid type".
  EXPECT_EQ(read_i64(Value(9223372036854775808ull)).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_i64(Value(-5)).value(), -5);
}

TEST(JsonRecord, ObjectAndArrayForms) {
  const auto fields = {std::string_view("doc_count"), std::string_view("models_loaded"),
                       std::string_view("reranker_available"), std::string_view("status")};
  auto obj = parse(R"({"doc_count":3,"status":null,"extra":"x"})").value();
  auto r = RecordReader::open(obj, "HealthOutput", fields).value();
  EXPECT_EQ(r.opt_i64("doc_count").value(), std::optional<std::int64_t>(3));
  // A null status and a missing models_loaded give the same empty optional, and neither is a
  // fault.
  EXPECT_FALSE(r.opt_string("status").value().has_value());
  EXPECT_FALSE(r.opt_bool("models_loaded").value().has_value());

  auto arr = parse(R"([3,true,false,"ok"])").value();
  auto a = RecordReader::open(arr, "HealthOutput", fields).value();
  // Array members are matched by position: status is declared fourth, so it takes the fourth
  // value, "ok".
  EXPECT_EQ(a.opt_string("status").value(), std::optional<std::string>("ok"));
  EXPECT_EQ(a.opt_bool("reranker_available").value(), std::optional<bool>(false));

  EXPECT_EQ(RecordReader::open(parse("[1,true]").value(), "HealthOutput", fields).error(),
            "invalid length 2, expected struct HealthOutput with 4 elements");
  EXPECT_EQ(RecordReader::open(parse("[1,true,true,\"a\",5]").value(), "HealthOutput", fields).error(),
            "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(RecordReader::open(parse("[]").value(), "NamespaceListOutput", {"namespaces"}).error(),
            "invalid length 0, expected struct NamespaceListOutput with 1 element");
  EXPECT_EQ(RecordReader::open(Value("x"), "HealthOutput", fields).error(),
            "invalid type: string \"x\", expected struct HealthOutput");
}

TEST(JsonRecord, ShortArraysAndNullKept) {
  const std::vector<std::string_view> fields = {"role", "content", "reasoning"};
  const Value one = parse(R"(["user"])").value();  // the reader points into it
  auto shorter = RecordReader::open(one, "Message", fields, 1).value();
  EXPECT_EQ(shorter.opt_string("role").value(), std::optional<std::string>("user"));
  EXPECT_EQ(shorter.member("reasoning"), nullptr);
  // A too short array is told the minimum of 1, not the three declared members; the upper bound
  // stays at three, as the next check shows.
  EXPECT_EQ(RecordReader::open(parse("[]").value(), "Message", fields, 1).error(),
            "invalid length 0, expected struct Message with 1 element");
  EXPECT_EQ(RecordReader::open(parse(R"([1,2,3,4])").value(), "Message", fields, 1).error(),
            "invalid length 4, expected fewer elements in array");

  const Value null_role = parse(R"({"role":null})").value();
  auto obj = RecordReader::open(null_role, "Message", fields, 1).value();
  // Must stop the test on failure, since the next line dereferences the pointer.
  ASSERT_NE(obj.member("role"), nullptr);
  EXPECT_TRUE(obj.member("role")->is_null());
  EXPECT_EQ(obj.find("role"), nullptr);
  EXPECT_EQ(obj.member("content"), nullptr);
}

}  // namespace
}  // namespace orvo::core::json
