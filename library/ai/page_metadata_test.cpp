/*
 * Pins down the metadata file format from both sides: the exact text the writer makes, and the
 * forms and faults the reader accepts or reports. Most tests start from a record or text with just
 * the required fields, add what they examine, and go through to_toml and from_toml, which record a
 * failure and let the test go on. Further tests cover saving and loading on disk, the mapping from
 * page to metadata path, the content hash and the category names. The last one compares the tag
 * reader with a full read of the same text.
 */
#include "library/ai/page_metadata.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/fs/atomic_write.hpp"
#include "library/toml/toml_text.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;

// Sets only the three fields the reader requires. The rest keep their defaults, so each test shows
// just what it adds.
DocumentMetadata base_record() {
  DocumentMetadata m;
  m.content_hash = "ba7816bf8f01cfea";
  m.source_path = "intro.md";
  m.generated_at = "1700000000";
  return m;
}

// On failure the test is marked failed and an empty string returned, so the result is not
// dereferenced without a value.
std::string to_toml(const DocumentMetadata& m) {
  auto r = document_metadata_to_toml(m);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? *r : std::string();
}

// Returns a default record on failure, for the same reason as to_toml.
DocumentMetadata from_toml(const std::string& text) {
  auto r = document_metadata_from_toml(text);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? *r : DocumentMetadata{};
}

// A directory of its own for each object: the process id separates processes running at the same
// time, and the counter separates objects within one. It is removed with all its contents when the
// object goes out of scope.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("pageai_meta_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// The unset title and the empty tags leave no line at all, but the empty topics and semantic maps
// still write their headers.
TEST(PageMetadataWrite, MinimalRecordHasEmptyTablesAndNoOptionalLines) {
  EXPECT_EQ(to_toml(base_record()),
            "content_hash = \"ba7816bf8f01cfea\"\n"
            "source_path = \"intro.md\"\n"
            "generated_at = \"1700000000\"\n"
            "embeddings_generated = false\n"
            "page_number = 0\n"
            "char_count = 0\n"
            "semantic_generated = false\n"
            "\n[topics]\n"
            "\n[semantic]\n");
}

TEST(PageMetadataWrite, FullRecordLayout) {
  DocumentMetadata m = base_record();
  m.title = "Intro";
  m.embeddings_generated = true;
  m.page_number = 3;
  m.char_count = 1200;
  m.semantic_generated = true;
  m.tags = {"business"};
  // One pair with both positions and one with neither, to show that unset positions write no line.
  m.topics["business"] = TopicQA{Category::Business,
                                 {QAPair{"What?", "That.", 5, 2}, QAPair{"Why?", "Because.", {}, {}}}};
  m.topics["legal"] = TopicQA{Category::Legal, {}};
  CategorySemantics s;
  s.category = "business";
  // The two concepts differ in context: unset writes no line, while an empty string writes context
  // = "".
  s.concepts.push_back(SemanticConcept{"c1", "Acme", 0.9f, std::nullopt});
  s.concepts.push_back(SemanticConcept{"c2", "Beta", 1.0f, std::string()});
  s.relationships.push_back(
      SemanticRelationship{"c1", "org", "owns", "c2", "product", 0.1f, std::string("stated")});
  // The dot and the space force quotes around this key in every header below; without them TOML
  // would read the dot as a step into a nested table.
  m.semantic["a.b c"] = s;
  // Lists without elements are written as empty arrays. The "rels" entry after it mixes the two
  // forms, with empty concepts beside one relationship table.
  m.semantic["empty"] = CategorySemantics{"legal", {}, {}};
  m.semantic["rels"] = CategorySemantics{
      "news", {}, {SemanticRelationship{"a", "t", "e", "b", "t", 0.5f, std::nullopt}}};

  // The entries come out in key order because the maps are sorted. Confidence is a float widened
  // to double before printing, hence 0.8999999761581421 for 0.9f.
  EXPECT_EQ(to_toml(m),
            "content_hash = \"ba7816bf8f01cfea\"\n"
            "source_path = \"intro.md\"\n"
            "title = \"Intro\"\n"
            "generated_at = \"1700000000\"\n"
            "embeddings_generated = true\n"
            "page_number = 3\n"
            "char_count = 1200\n"
            "semantic_generated = true\n"
            "tags = [\"business\"]\n"
            "\n[topics.business]\n"
            "topic = \"business\"\n"
            "\n[[topics.business.pairs]]\n"
            "question = \"What?\"\n"
            "answer = \"That.\"\n"
            "char_offset = 5\n"
            "line_number = 2\n"
            "\n[[topics.business.pairs]]\n"
            "question = \"Why?\"\n"
            "answer = \"Because.\"\n"
            "\n[topics.legal]\n"
            "topic = \"legal\"\n"
            "pairs = []\n"
            "\n[semantic.\"a.b c\"]\n"
            "category = \"business\"\n"
            "\n[[semantic.\"a.b c\".concepts]]\n"
            "concept_id = \"c1\"\n"
            "value = \"Acme\"\n"
            "confidence = 0.8999999761581421\n"
            "\n[[semantic.\"a.b c\".concepts]]\n"
            "concept_id = \"c2\"\n"
            "value = \"Beta\"\n"
            "confidence = 1.0\n"
            "context = \"\"\n"
            "\n[[semantic.\"a.b c\".relationships]]\n"
            "source = \"c1\"\n"
            "source_type = \"org\"\n"
            "edge = \"owns\"\n"
            "target = \"c2\"\n"
            "target_type = \"product\"\n"
            "confidence = 0.10000000149011612\n"
            "evidence = \"stated\"\n"
            "\n[semantic.empty]\n"
            "category = \"legal\"\n"
            "concepts = []\n"
            "relationships = []\n"
            "\n[semantic.rels]\n"
            "category = \"news\"\n"
            "concepts = []\n"
            "\n[[semantic.rels.relationships]]\n"
            "source = \"a\"\n"
            "source_type = \"t\"\n"
            "edge = \"e\"\n"
            "target = \"b\"\n"
            "target_type = \"t\"\n"
            "confidence = 0.5\n");
  // Everything written reads back as the same record.
  EXPECT_EQ(from_toml(to_toml(m)), m);
}

// One tag stays on its line, as in the full record above; two or more take a line each with a
// trailing comma. The searched text runs from semantic_generated to [topics], which also fixes the
// tags ahead of the first table header.
TEST(PageMetadataWrite, TwoTagsSpreadOverLines) {
  DocumentMetadata m = base_record();
  m.tags = {"business", "legal"};
  const std::string text = to_toml(m);
  EXPECT_NE(text.find("semantic_generated = false\ntags = [\n    \"business\",\n    \"legal\",\n]\n"
                      "\n[topics]\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(from_toml(text).tags, m.tags);
}

TEST(PageMetadataWrite, TextFormsReadBackExactly) {
  // Each text is awkward for some TOML string form: quotes and backslashes need escapes in a basic
  // string, ''' would end a literal one, and a newline right after the opening delimiter of a
  // multi-line string is dropped by the reader unless it is doubled.
  const std::string texts[] = {
      "plain",   "say \"hi\"",         "back\\slash",     "line one\nline two",
      "tab\there", "cr\r\nlf",         "ends with quote\n'", "has ''' inside\nx",
      "",        "\x01 control",       "ümlaut ✓",        "\nleading newline",
      "it's \"both\"",
  };
  for (const auto& t : texts) {
    DocumentMetadata m = base_record();
    // The same text goes through the title, a question, an answer and a tag, so each of these
    // places has to quote it properly. The topic key with a space tests the headers as well.
    m.title = t;
    m.topics["weird key"] = TopicQA{Category::News, {QAPair{t, t, {}, {}}}};
    m.tags = {t};
    EXPECT_EQ(from_toml(to_toml(m)), m) << t;
  }
  // Invalid UTF-8 in the source path is written as U+FFFD.
  DocumentMetadata m = base_record();
  // The one text here that does not read back as it was: the byte 0xFF cannot occur in UTF-8, and
  // the three bytes expected in its place are the encoding of U+FFFD.
  m.source_path = "bad\xff.md";
  EXPECT_EQ(from_toml(to_toml(m)).source_path, "bad\xEF\xBF\xBD.md");
}

// Numbers are written in full without an exponent and with at least one digit after the point, so
// that 1e16 stays a float when read. The sign of zero is kept, while that of NaN is dropped.
TEST(PageMetadataWrite, FloatForms) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {static_cast<double>(0.9f), "0.8999999761581421"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {0.5, "0.5"},
      {1.0, "1.0"},
      {-2.0, "-2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {static_cast<double>(1e30f), "1000000015047466200000000000000.0"},
      {static_cast<double>(1e-7f), "0.00000010000000116860974"},
      {1e16, "10000000000000000.0"},
      {123.456, "123.456"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
      {-std::nan(""), "nan"},
  };
  for (const auto& c : cases) {
    std::string out;
    toml_text::append_float(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

// NaN is not equal to itself, so comparing whole records would fail here even after a correct
// read. The fields are checked one by one instead.
TEST(PageMetadataWrite, NanAndInfinityConfidenceReadBack) {
  DocumentMetadata m = base_record();
  m.semantic["k"] = CategorySemantics{
      "c",
      {SemanticConcept{"a", "b", std::numeric_limits<float>::quiet_NaN(), {}},
       SemanticConcept{"a", "b", -std::numeric_limits<float>::infinity(), {}}},
      {}};
  const auto back = from_toml(to_toml(m));
  ASSERT_EQ(back.semantic.at("k").concepts.size(), 2u);
  EXPECT_TRUE(std::isnan(back.semantic.at("k").concepts[0].confidence));
  EXPECT_EQ(back.semantic.at("k").concepts[1].confidence, -std::numeric_limits<float>::infinity());
}

// 2^63 is the first value that does not fit a signed 64-bit integer. Each pass puts it in one
// place, the last of them inside a topic's pair, and the file saved beforehand must keep its exact
// bytes.
TEST(PageMetadataWrite, IntegerBeyondSignedRangeIsRefusedAndFileKept) {
  TempDir dir;
  const fs::path path = dir.path() / ".ai" / "intro.toml";
  ASSERT_TRUE(save_document_metadata(path, base_record()).ok());
  const auto before = core::read_file(path);
  ASSERT_TRUE(before.ok());

  for (int field = 0; field < 3; ++field) {
    DocumentMetadata m = base_record();
    const std::uint64_t big = std::uint64_t{1} << 63;
    if (field == 0) m.page_number = big;
    if (field == 1) m.char_count = big;
    if (field == 2) m.topics["news"] = TopicQA{Category::News, {QAPair{"q", "a", big, {}}}};
    auto r = save_document_metadata(path, m);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "TOML serialization error: out-of-range value for u64 type");
    EXPECT_EQ(*core::read_file(path), *before);
  }
  DocumentMetadata m = base_record();
  // The largest value that fits is accepted, and this save does replace the file.
  m.page_number = (std::uint64_t{1} << 63) - 1;
  EXPECT_TRUE(save_document_metadata(path, m).ok());
  auto back = load_document_metadata(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->page_number, m.page_number);
}

// Neither .ai nor .ai/guide exists yet, so the save has to create both.
TEST(PageMetadataFile, SaveCreatesAiDirectoryAndLoadsBack) {
  TempDir dir;
  const fs::path path = metadata_path_for(dir.path(), "guide/setup.md");
  EXPECT_EQ(path, dir.path() / ".ai" / "guide" / "setup.toml");
  DocumentMetadata m = base_record();
  m.topics["business"] = TopicQA{Category::Business, {QAPair{"q", "a", {}, {}}}};
  ASSERT_TRUE(save_document_metadata(path, m).ok());
  auto back = load_document_metadata(path);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, m);
  // No temporary file is left beside it.
  int files = 0;
  for (const auto& e : fs::directory_iterator(path.parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

// Both a file that is not there and one whose bytes are not UTF-8 count as Io; TomlDeserialize is
// left for text that could be decoded.
TEST(PageMetadataFile, LoadFailuresAreIo) {
  TempDir dir;
  auto missing = load_document_metadata(dir.path() / "nope.toml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ProcessorError::Kind::Io);
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this prefix.
  EXPECT_EQ(missing.error().to_string().rfind("IO error: ", 0), 0u);

  ASSERT_TRUE(core::write_file_atomic(dir.path() / "bad.toml", "content_hash = \"\xff\"\n").ok());
  auto bad = load_document_metadata(dir.path() / "bad.toml");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ProcessorError::Kind::Io);
}

// The rows cover a dot in a directory name, a leading dot, "..", a trailing dot and an empty last
// name. In "notes." the final dot counts as an empty extension and is replaced, while "guide/" has
// no name to cut and simply gains ".toml".
TEST(PageMetadataPath, LastExtensionReplaced) {
  struct Case {
    const char* page;
    const char* meta;
  } cases[] = {
      {"intro.md", "/c/.ai/intro.toml"},
      {"guide/setup.mdx", "/c/.ai/guide/setup.toml"},
      {"notes.old.md", "/c/.ai/notes.old.toml"},
      {"README", "/c/.ai/README.toml"},
      {"guide.v2/setup", "/c/.ai/guide.v2/setup.toml"},
      {"guide/.profile", "/c/.ai/guide/.profile.toml"},
      {"guide/..", "/c/.ai/guide/...toml"},
      {"notes.", "/c/.ai/notes.toml"},
      {"guide/", "/c/.ai/guide/.toml"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metadata_path_for("/c", c.page).string(), c.meta);
    // The text form names the same file, and agrees with the path rules.
    EXPECT_EQ("/c/" + metadata_file_for(c.page), c.meta);
    // replace_extension changes rel itself, so each row needs its own copy. This compares the
    // hand-written text rule with the standard library's.
    fs::path rel(c.page);
    EXPECT_EQ((fs::path("/c/.ai") / rel.replace_extension("toml")).string(), c.meta) << c.page;
  }
}

// The keys may come in any order, with comments, single-quoted strings and unknown keys among
// them; the unknown ones are skipped.
TEST(PageMetadataRead, MinimalFileTakesDefaults) {
  const auto m = from_toml(
      "generated_at = \"5\"\n# a comment\nsource_path = 'x.md'\ncontent_hash = \"h\"\n"
      "unknown = [1, 2]\n");
  EXPECT_EQ(m.content_hash, "h");
  EXPECT_EQ(m.source_path, "x.md");
  EXPECT_EQ(m.generated_at, "5");
  EXPECT_FALSE(m.title.has_value());
  EXPECT_TRUE(m.topics.empty());
  EXPECT_TRUE(m.semantic.empty());
  EXPECT_TRUE(m.tags.empty());
  EXPECT_FALSE(m.embeddings_generated);
  EXPECT_FALSE(m.semantic_generated);
  EXPECT_EQ(m.page_number, 0u);
  EXPECT_EQ(m.char_count, 0u);
}

// Records may be written as tables or as arrays in field order. Surplus keys and surplus array
// elements are ignored, optional trailing elements may be left out, and a category may be a string
// or a table such as { news = {} }.
TEST(PageMetadataRead, AlternativeFormsAreAccepted) {
  const auto m = from_toml(
      "content_hash = \"h\"\nsource_path = \"s\"\ngenerated_at = \"1\"\n"
      "topics = { Business = { topic = \"business\", pairs = [[\"q1\", \"a1\"], "
      "{ question = \"q2\", answer = \"a2\", extra = 1 }, [\"q3\", \"a3\", 7, 8, \"ignored\"]] },"
      " legal = [\"legal\", []], news = { topic = { news = {} }, pairs = [] } }\n"
      "[semantic.k]\ncategory = \"c\"\nconcepts = [[\"id\", \"v\"], [\"i\", \"v\", 1, \"ctx\", true]]\n"
      "relationships = [{ source = \"a\", source_type = \"b\", edge = \"c\", target = \"d\", "
      "target_type = \"e\", junk = 0 }]\n");
  ASSERT_EQ(m.topics.size(), 3u);
  // The key keeps its capital, since topic keys are free text. The topic value inside has to be
  // the exact lower-case name.
  const auto& b = m.topics.at("Business");
  EXPECT_EQ(b.topic, Category::Business);
  ASSERT_EQ(b.pairs.size(), 3u);
  EXPECT_EQ(b.pairs[0], (QAPair{"q1", "a1", {}, {}}));
  EXPECT_EQ(b.pairs[1], (QAPair{"q2", "a2", {}, {}}));
  EXPECT_EQ(b.pairs[2], (QAPair{"q3", "a3", 7, 8}));
  EXPECT_EQ(m.topics.at("legal").topic, Category::Legal);
  EXPECT_EQ(m.topics.at("news").topic, Category::News);
  const auto& s = m.semantic.at("k");
  ASSERT_EQ(s.concepts.size(), 2u);
  // A concept without a confidence gets 0, and the next one shows that the integer 1 is accepted
  // where a float is expected.
  EXPECT_EQ(s.concepts[0], (SemanticConcept{"id", "v", 0.0f, {}}));
  EXPECT_EQ(s.concepts[1], (SemanticConcept{"i", "v", 1.0f, std::string("ctx")}));
  ASSERT_EQ(s.relationships.size(), 1u);
  EXPECT_EQ(s.relationships[0].confidence, 0.0f);
  EXPECT_FALSE(s.relationships[0].evidence.has_value());
  // A topics key that is no category name is written back unchanged.
  EXPECT_NE(to_toml(m).find("[topics.Business]\ntopic = \"business\"\n"), std::string::npos);
}

// Only the end of each message is compared, because the part before it quotes the position and the
// line at fault. FaultNamesItsPosition covers that part.
TEST(PageMetadataRead, FaultTexts) {
  // Holds the three required keys, so that a row built on it fails for its own fault and not for a
  // missing field. Rows without it test missing or badly typed required keys, or show that a bad
  // value is reported ahead of them.
  const std::string head = "content_hash = \"h\"\nsource_path = \"s\"\ngenerated_at = \"1\"\n";
  struct Case {
    std::string text;
    std::string ends_with;
  } cases[] = {
      {"content_hash = \"h\"\nsource_path = \"s\"\n", "missing field `generated_at`"},
      {"source_path = \"s\"\n", "missing field `content_hash`"},
      {head + "page_number = -1\n", "invalid value: integer `-1`, expected usize"},
      {head + "page_number = \"1\"\n", "invalid type: string \"1\", expected usize"},
      {head + "char_count = 1.5\n", "invalid type: floating point `1.5`, expected usize"},
      {"content_hash = 1979-05-27T07:32:00Z\nsource_path = \"s\"\ngenerated_at = \"1\"\n",
       ", expected a string"},
      {"content_hash = \"h\"\nsource_path = \"s\"\ngenerated_at = 1979-05-27\n", ", expected a string"},
      {head + "embeddings_generated = 1\n", "invalid type: integer `1`, expected a boolean"},
      {head + "title = true\n", "invalid type: boolean `true`, expected a string"},
      {head + "topics = 3\n", "invalid type: integer `3`, expected a map"},
      {head + "semantic = []\n", "invalid type: sequence, expected a map"},
      {head + "tags = { a = 1 }\n", "invalid type: map, expected a sequence"},
      {head + "tags = [1]\n", "invalid type: integer `1`, expected a string"},
      {head + "[topics.b]\ntopic = \"business\"\npairs = { q = 1 }\n",
       "invalid type: map, expected a sequence"},
      {head + "[topics.b]\ntopic = \"business\"\n", "missing field `pairs`"},
      {head + "[topics.b]\npairs = []\n", "missing field `topic`"},
      {head + "[topics.b]\ntopic = \"Business\"\npairs = []\n",
       "unknown variant `Business`, expected one of `business`, `technology`, `commercial`, "
       "`people`, `news`, `legal`, `financial`, `product`"},
      {head + "[topics.b]\ntopic = 5\npairs = []\n", "wanted string or table"},
      {head + "[topics.b]\ntopic = {}\npairs = []\n", "wanted exactly 1 element, found 0 elements"},
      {head + "[topics.b]\ntopic = { news = {}, legal = {} }\npairs = []\n",
       "wanted exactly 1 element, more than 1 element"},
      {head + "[topics.b]\ntopic = { news = { a = 1 } }\npairs = []\n", "expected empty table"},
      {head + "[topics.b]\ntopic = { news = [1] }\npairs = []\n", "expected empty array"},
      {head + "[topics.b]\ntopic = { news = 1 }\npairs = []\n", "expected table, found integer"},
      {head + "topics = { b = 7 }\n", "invalid type: integer `7`, expected struct TopicQA"},
      {head + "topics = { b = [\"news\"] }\n",
       "invalid length 1, expected struct TopicQA with 2 elements"},
      {head + "[topics.b]\ntopic = \"news\"\npairs = [[\"only question\"]]\n",
       "invalid length 1, expected struct QAPair with 4 elements"},
      {head + "[topics.b]\ntopic = \"news\"\npairs = [\"text\"]\n",
       "invalid type: string \"text\", expected struct QAPair"},
      {head + "[topics.b]\ntopic = \"news\"\n[[topics.b.pairs]]\nquestion = \"q\"\n",
       "missing field `answer`"},
      {head + "[semantic.k]\nconcepts = []\n", "missing field `category`"},
      {head + "[semantic.k]\ncategory = \"c\"\nconcepts = { a = 1 }\n",
       "invalid type: map, expected a sequence"},
      {head + "semantic = { k = 1 }\n", "invalid type: integer `1`, expected struct CategorySemantics"},
      {head + "[semantic.k]\ncategory = \"c\"\nconcepts = [[\"one\"]]\n",
       "invalid length 1, expected struct SemanticConcept with 4 elements"},
      {head + "[semantic.k]\ncategory = \"c\"\nconcepts = [1]\n",
       "invalid type: integer `1`, expected struct SemanticConcept"},
      {head + "[semantic.k]\ncategory = \"c\"\nconcepts = [[\"a\", \"b\", \"high\"]]\n",
       "invalid type: string \"high\", expected f32"},
      {head + "[semantic.k]\ncategory = \"c\"\n[[semantic.k.relationships]]\nsource = \"a\"\n"
              "source_type = \"b\"\ntarget_type = \"e\"\n",
       "missing field `edge`"},
      {head + "[semantic.k]\ncategory = \"c\"\nrelationships = [[\"a\", \"b\", \"c\"]]\n",
       "invalid length 3, expected struct SemanticRelationship with 7 elements"},
      {head + "semantic = { k = [\"c\", [], 5] }\n",
       "invalid type: integer `5`, expected a sequence"},
      // The first bad value in the text is the one reported.
      {head + "page_number = -1\nchar_count = \"x\"\n", "invalid value: integer `-1`, expected usize"},
      {"char_count = \"x\"\npage_number = -1\n", "invalid type: string \"x\", expected usize"},
  };
  for (const auto& c : cases) {
    auto r = document_metadata_from_toml(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, ProcessorError::Kind::TomlDeserialize) << c.text;
    const std::string msg = r.error().to_string();
    // The size is tested first: for a message shorter than the wanted end, the subtraction would
    // wrap round and compare would throw.
    EXPECT_TRUE(msg.size() >= c.ends_with.size() &&
                msg.compare(msg.size() - c.ends_with.size(), c.ends_with.size(), c.ends_with) == 0)
        << "text:\n" << c.text << "\nmessage:\n" << msg << "\nwanted end: " << c.ends_with;
    EXPECT_EQ(msg.rfind("TOML deserialization error: ", 0), 0u) << msg;
  }
}

TEST(PageMetadataRead, FaultNamesItsPosition) {
  auto r = document_metadata_from_toml(
      "content_hash = \"h\"\nsource_path = \"s\"\ngenerated_at = \"1\"\npage_number = -1\n");
  ASSERT_FALSE(r.ok());
  // The column is that of the value, not the key: "page_number = " takes 14 characters, so -1
  // starts at column 15 and the caret stands under its minus sign. The text field has no "TOML
  // deserialization error: " prefix; to_string() adds that.
  EXPECT_EQ(r.error().text,
            "TOML parse error at line 4, column 15\n"
            "  |\n"
            "4 | page_number = -1\n"
            "  |               ^\n"
            "invalid value: integer `-1`, expected usize");
  // Syntax errors from the parser take the same heading as record errors. The column is left open
  // here, as it is the parser's choice.
  auto syntax = document_metadata_from_toml("content_hash = \n");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().text.rfind("TOML parse error at line 1, column ", 0), 0u);
  // TOML forbids defining a key twice, and this holds for keys unknown to the record too.
  auto dup = document_metadata_from_toml("a = 1\na = 2\n");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind, ProcessorError::Kind::TomlDeserialize);
}

// 0.8999999761581421 is 0.9f widened to double, so narrowing it gives 0.9f again exactly. 1e300 is
// beyond the largest float, about 3.4e38, and becomes infinity rather than an error.
TEST(PageMetadataRead, ConfidenceConversions) {
  const std::string head = "content_hash = \"h\"\nsource_path = \"s\"\ngenerated_at = \"1\"\n";
  const auto m = from_toml(head +
                           "[semantic.k]\ncategory = \"c\"\nconcepts = [[\"a\", \"b\", 1], "
                           "[\"a\", \"b\", 0.8999999761581421], [\"a\", \"b\", 1e300], "
                           "[\"a\", \"b\", -nan]]\n");
  const auto& c = m.semantic.at("k").concepts;
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].confidence, 1.0f);
  EXPECT_EQ(c[1].confidence, 0.9f);
  EXPECT_EQ(c[2].confidence, std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(c[3].confidence));
}

// The empty text has a hash like any other, and a single trailing newline is enough to change the
// result.
TEST(PageContentHash, FirstSixteenHexDigitsOfSha256) {
  EXPECT_EQ(page_content_hash("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(page_content_hash(""), "e3b0c44298fc1c14");
  EXPECT_NE(page_content_hash("text"), page_content_hash("text\n"));
}

// The first insert finds no entry and returns none. The second returns the News value it replaced
// and leaves the map with one entry.
TEST(TopicsMapInsert, ReplacesAndReturnsOld) {
  TopicsMap topics;
  EXPECT_FALSE(topics_map_insert(topics, "news", TopicQA{Category::News, {}}).has_value());
  auto old = topics_map_insert(topics, "news", TopicQA{Category::Legal, {QAPair{"q", "a", {}, {}}}});
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->topic, Category::News);
  ASSERT_EQ(topics.size(), 1u);
  EXPECT_EQ(topics.at("news").topic, Category::Legal);
}

// Checks both directions by position, so the enum, kAllCategories and the name table have to stay
// in the same order. The lookup takes case into account, hence no match for "Business".
TEST(CategoryNames, TextFormsInOrder) {
  const char* names[] = {"business", "technology", "commercial", "people",
                         "news",     "legal",      "financial",  "product"};
  for (std::size_t i = 0; i < kAllCategories.size(); ++i) {
    EXPECT_EQ(category_name(kAllCategories[i]), names[i]);
    EXPECT_EQ(category_from_name(names[i]), kAllCategories[i]);
  }
  EXPECT_FALSE(category_from_name("Business").has_value());
}

}  // namespace
}  // namespace orvo::library

namespace orvo::library {
namespace {

// The tags read from the top-level keys alone agree with a whole read on
// every form a file may take, including values that run past a line that
// looks like a table header.
TEST(PageMetadataTags, TopLevelReadAgreesWithWholeRead) {
  const std::string head = "content_hash = \"h\"\nsource_path = \"p.md\"\ngenerated_at = \"1\"\n";
  // Starts with a newline, so that the header is at the start of a line whatever the row puts
  // before it.
  const std::string topics = "\n[topics.business]\ntopic = \"business\"\n\n[[topics.business.pairs]]\n"
                             "question = \"Q\"\nanswer = \"A\"\n";
  struct Case {
    const char* what;
    std::string text;
  };
  // In "tags over lines" the bracket is inside a string and not first on its line, so the cut
  // stays at the real header. The multi-line title and the nested array do have a line starting
  // with a bracket, which cuts the head in the middle of a value and forces the full read; the
  // first of them then succeeds and the second fails, as tags must be strings.
  const Case cases[] = {
      {"no tags", head + topics},
      {"one tag", head + "tags = [\"solar\"]\n" + topics},
      {"tags over lines", head + "tags = [\n    \"solar\",\n    \"roof [south]\",\n]\n" + topics},
      {"indented header", head + "tags = [\"a\"]\n  [topics]\n"},
      {"no tables at all", head + "tags = [\"a\", \"b\"]\n"},
      {"title running past a header-like line", "title = \"\"\"x\n[not a table]\n\"\"\"\n" + head +
                                                     "tags = [\"t\"]\n" + topics},
      {"array of arrays as tags", head + "tags = [\n[\"x\"]\n]\n" + topics},
      {"required key missing", "source_path = \"p.md\"\ngenerated_at = \"1\"\ntags = [\"a\"]\n" + topics},
      {"broken head", head + "tags = [\"a\"\n" + topics},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto whole = document_metadata_from_toml(c.text);
    const auto tags = document_metadata_tags_from_toml(c.text);
    // The two must agree on failure as well as on success. When they differ, the message shows the
    // error of the one that failed.
    ASSERT_EQ(tags.ok(), whole.ok()) << (tags.ok() ? whole.error().to_string() : tags.error().to_string());
    if (whole.ok()) {
      EXPECT_EQ(*tags, whole->tags);
    }
  }
}

}  // namespace
}  // namespace orvo::library
