/*
 * Turns a page's metadata record into TOML text and back, and loads and saves that text as a file.
 * Writing checks the integer ranges first, then emits the top-level keys, the topics and the
 * semantic tables in that order. Reading parses the text with toml++ and walks the nodes through
 * Record, which pairs each known key with its index in a name list; the read_ functions pass the
 * first error up with its source position, and the public functions turn it into a ProcessorError.
 * The tag reader relies on the writer's order to parse only the top of the text.
 */
#include "library/ai/page_metadata.hpp"

#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/fs/atomic_write.hpp"
#include "core/hash/hash.hpp"
#include "core/text/utf8.hpp"
#include "library/ai/semantic_toml.hpp"
#include "library/toml/toml_read.hpp"
#include "library/toml/toml_text.hpp"

namespace orvo::library {
namespace {

using toml_read::Read;
using toml_read::ReadError;
using toml_read::Record;

// Indexed by the value of Category, so the order must be that of the enum: category_name casts the
// enum to an index and category_from_name casts the index back.
constexpr std::array<std::string_view, 8> kCategoryNames = {
    "business", "technology", "commercial", "people", "news", "legal", "financial", "product"};

// 2^63 - 1. The record's integers are unsigned 64-bit and can hold more than a file can.
constexpr std::uint64_t kMaxTomlInteger =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::string unknown_variant(std::string_view found) {
  std::string list;
  for (const auto name : kCategoryNames) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", name);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", found, list);
}

std::string_view toml_kind_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "none";
  }
}

// A category as its name, or as a table with one entry named after it whose
// value is empty (the form TOML readers accept for unit variants).
Read<Category> read_category(const toml::node& n) {
  const auto at = n.source().begin;
  if (const auto* s = n.as_string()) {
    if (auto c = category_from_name(s->get())) return *c;
    return core::Err{ReadError{unknown_variant(s->get()), at}};
  }
  if (const auto* t = n.as_table()) {
    // The two size checks leave exactly one entry, so the loop below runs once and c is set when
    // it is returned.
    if (t->empty()) return core::Err{ReadError{"wanted exactly 1 element, found 0 elements", at}};
    if (t->size() > 1) {
      return core::Err{ReadError{"wanted exactly 1 element, more than 1 element", at}};
    }
    std::optional<Category> c;
    for (const auto& [key, value] : *t) {
      // The name is checked before its value, so { nope = 1 } is reported as an unknown variant
      // and not as a wrong value.
      c = category_from_name(key.str());
      if (!c) return core::Err{ReadError{unknown_variant(key.str()), at}};
      if (const auto* inner = value.as_table()) {
        if (!inner->empty()) {
          return core::Err{ReadError{"expected empty table", value.source().begin}};
        }
      } else if (const auto* arr = value.as_array()) {
        if (!arr->empty()) {
          return core::Err{ReadError{"expected empty array", value.source().begin}};
        }
      } else {
        return core::Err{ReadError{fmt::format("expected table, found {}", toml_kind_name(value)),
                                   value.source().begin}};
      }
    }
    return *c;
  }
  return core::Err{ReadError{"wanted string or table", at}};
}

// The index in each item is the key's place in the list given to Record::open, so that list, the
// cases and the numbers given to require must change together. Only question and answer are
// required; the two positions stay unset when absent.
Read<QAPair> read_pair(const toml::node& n) {
  ORVO_ASSIGN_OR_RETURN(auto rec, Record::open(n, "QAPair",
                                               {"question", "answer", "char_offset", "line_number"}));
  QAPair p;
  for (const auto& [idx, v] : rec.items()) {
    switch (idx) {
      case 0: { ORVO_ASSIGN_OR_RETURN(p.question, toml_read::read_string(*v)); break; }
      case 1: { ORVO_ASSIGN_OR_RETURN(p.answer, toml_read::read_string(*v)); break; }
      case 2: { ORVO_ASSIGN_OR_RETURN(p.char_offset, toml_read::read_usize(*v)); break; }
      case 3: { ORVO_ASSIGN_OR_RETURN(p.line_number, toml_read::read_usize(*v)); break; }
    }
  }
  ORVO_TRY(rec.require({0, 1}));
  return p;
}

Read<TopicQA> read_topic(const toml::node& n) {
  ORVO_ASSIGN_OR_RETURN(auto rec, Record::open(n, "TopicQA", {"topic", "pairs"}));
  TopicQA t;
  for (const auto& [idx, v] : rec.items()) {
    if (idx == 0) {
      ORVO_ASSIGN_OR_RETURN(t.topic, read_category(*v));
    } else {
      ORVO_ASSIGN_OR_RETURN(const toml::array* arr, toml_read::read_sequence(*v));
      t.pairs.clear();
      t.pairs.reserve(arr->size());
      for (const auto& e : *arr) {
        ORVO_ASSIGN_OR_RETURN(auto p, read_pair(e));
        t.pairs.push_back(std::move(p));
      }
    }
  }
  // An absent pairs key is an error, unlike an empty array. This is why the writer emits "pairs =
  // []" for a topic without pairs.
  ORVO_TRY(rec.require({0, 1}));
  return t;
}

Read<TopicsMap> read_topics(const toml::node& n) {
  ORVO_ASSIGN_OR_RETURN(const toml::table* t, toml_read::read_map(n));
  TopicsMap out;
  // Document order makes the first bad topic in the text the one reported. The key is kept as it
  // stands and not checked against the category names; only the topic value inside must be one.
  for (const auto& [key, value] : toml_read::entries_in_document_order(*t)) {
    ORVO_ASSIGN_OR_RETURN(auto topic, read_topic(*value));
    topics_map_insert(out, std::string(key), std::move(topic));
  }
  return out;
}

Read<std::vector<std::string>> read_tags(const toml::node& n) {
  ORVO_ASSIGN_OR_RETURN(const toml::array* arr, toml_read::read_sequence(n));
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    ORVO_ASSIGN_OR_RETURN(auto s, toml_read::read_string(e));
    out.push_back(std::move(s));
  }
  return out;
}

// Keys absent from the text keep the defaults of DocumentMetadata; only content_hash, source_path
// and generated_at (0, 1 and 3) are required. That check comes after the loop, so a bad value is
// reported ahead of a missing key: a text holding just char_count = "x" fails on the type of
// char_count, not on content_hash.
Read<DocumentMetadata> read_metadata(const toml::node& root) {
  ORVO_ASSIGN_OR_RETURN(auto rec,
                        Record::open(root, "DocumentMetadata",
                                     {"content_hash", "source_path", "title", "generated_at",
                                      "topics", "embeddings_generated", "page_number", "char_count",
                                      "semantic", "semantic_generated", "tags"}));
  DocumentMetadata m;
  for (const auto& [idx, v] : rec.items()) {
    switch (idx) {
      case 0: { ORVO_ASSIGN_OR_RETURN(m.content_hash, toml_read::read_string(*v)); break; }
      case 1: { ORVO_ASSIGN_OR_RETURN(m.source_path, toml_read::read_string(*v)); break; }
      case 2: { ORVO_ASSIGN_OR_RETURN(m.title, toml_read::read_string(*v)); break; }
      case 3: { ORVO_ASSIGN_OR_RETURN(m.generated_at, toml_read::read_string(*v)); break; }
      case 4: { ORVO_ASSIGN_OR_RETURN(m.topics, read_topics(*v)); break; }
      case 5: { ORVO_ASSIGN_OR_RETURN(m.embeddings_generated, toml_read::read_bool(*v)); break; }
      case 6: { ORVO_ASSIGN_OR_RETURN(m.page_number, toml_read::read_usize(*v)); break; }
      case 7: { ORVO_ASSIGN_OR_RETURN(m.char_count, toml_read::read_usize(*v)); break; }
      case 8: { ORVO_ASSIGN_OR_RETURN(m.semantic, read_semantic_map(*v)); break; }
      case 9: { ORVO_ASSIGN_OR_RETURN(m.semantic_generated, toml_read::read_bool(*v)); break; }
      case 10: { ORVO_ASSIGN_OR_RETURN(m.tags, read_tags(*v)); break; }
    }
  }
  // The root's missing-field message carries no position: it is the file.
  auto missing = rec.require({0, 1, 3});
  if (!missing.ok()) return core::Err{ReadError{std::move(missing).error().message, {}}};
  return m;
}

bool out_of_range(std::uint64_t v) { return v > kMaxTomlInteger; }

// Does no range check of its own: v must already have passed out_of_range, or the text would hold
// an integer that TOML readers may refuse.
void append_uint_line(std::string& out, std::string_view key, std::uint64_t v) {
  toml_text::append_key(out, key);
  out += " = ";
  out += std::to_string(v);
  out += '\n';
}

// For "[[", "business", ".pairs" and "]]" this gives a blank line and then
// [[topics.business.pairs]]. Only the key goes through append_key, since it is free text and may
// need quotes.
void append_topic_header(std::string& out, std::string_view open, std::string_view key,
                         std::string_view sub, std::string_view close) {
  out += '\n';
  out += open;
  out += "topics.";
  toml_text::append_key(out, key);
  out += sub;
  out += close;
  out += '\n';
}

ProcessorError io_error(const std::error_code& ec) {
  return ProcessorError::io(core::io_error_from_errno(ec.value()).message);
}

}  // namespace

// c must be one of the eight enumerators; the index is not checked.
std::string_view category_name(Category c) {
  return kCategoryNames[static_cast<std::size_t>(c)];
}

// The match is exact, case included: "news" is found, "News" is not.
std::optional<Category> category_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kCategoryNames.size(); ++i) {
    if (kCategoryNames[i] == name) return static_cast<Category>(i);
  }
  return std::nullopt;
}

std::string page_content_hash(std::string_view text) { return core::hash_parts({text}); }

std::filesystem::path metadata_path_for(const std::filesystem::path& collection_dir,
                                        const std::filesystem::path& page_path) {
  if (page_path.is_relative()) return collection_dir / metadata_file_for(page_path.native());
  std::filesystem::path rel = page_path;
  rel.replace_extension("toml");
  return collection_dir / ".ai" / rel;
}

std::string metadata_file_for(std::string_view page_path) {
  // The extension is the last file name's from its last dot, unless that
  // dot leads the name (".profile") or the name is "." or "..".
  const std::size_t slash = page_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? page_path : page_path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  std::string_view stem = page_path;
  // The name "." is covered by dot > 0, but ".." has its last dot at 1 and needs its own test. For
  // "guide/notes.old.md" the name has 12 characters with the last dot at 9, so 3 are removed and
  // "guide/notes.old" is left. Looking in the name alone keeps the dot of a directory, as in
  // "guide.v2/setup".
  if (dot != std::string_view::npos && dot > 0 && name != "..") stem.remove_suffix(name.size() - dot);
  std::string out;
  out.reserve(stem.size() + 9);
  out += ".ai/";
  out += stem;
  out += ".toml";
  return out;
}

// All top-level keys, tags included, must be written before the first table header: TOML gives a
// key that follows a header to that table. document_metadata_tags_from_toml depends on this order
// as well.
core::Result<std::string, ProcessorError> document_metadata_to_toml(const DocumentMetadata& m) {
  // A TOML integer is signed 64-bit: refuse before any text is made.
  bool too_large = out_of_range(m.page_number) || out_of_range(m.char_count);
  for (const auto& [key, topic] : m.topics) {
    for (const auto& p : topic.pairs) {
      too_large = too_large || (p.char_offset && out_of_range(*p.char_offset)) ||
                  (p.line_number && out_of_range(*p.line_number));
    }
  }
  if (too_large) {
    return core::Err{ProcessorError::toml_serialize("out-of-range value for u64 type")};
  }

  std::string out;
  out.reserve(512);
  toml_text::append_string_line(out, "content_hash", m.content_hash);
  toml_text::append_string_line(out, "source_path", m.source_path);
  // An unset title writes no line, while an empty one writes an empty string, so the two stay
  // apart when read back.
  if (m.title) toml_text::append_string_line(out, "title", *m.title);
  toml_text::append_string_line(out, "generated_at", m.generated_at);
  toml_text::append_bool_line(out, "embeddings_generated", m.embeddings_generated);
  append_uint_line(out, "page_number", m.page_number);
  append_uint_line(out, "char_count", m.char_count);
  toml_text::append_bool_line(out, "semantic_generated", m.semantic_generated);
  if (m.tags.size() == 1) {
    out += "tags = [";
    toml_text::append_string(out, m.tags.front());
    out += "]\n";
  } else if (m.tags.size() > 1) {
    out += "tags = [\n";
    for (const auto& tag : m.tags) {
      out += "    ";
      toml_text::append_string(out, tag);
      out += ",\n";
    }
    out += "]\n";
  }

  if (m.topics.empty()) out += "\n[topics]\n";
  for (const auto& [key, topic] : m.topics) {
    append_topic_header(out, "[", key, "", "]");
    toml_text::append_string_line(out, "topic", category_name(topic.topic));
    // Written only for an empty list: otherwise the [[topics.<key>.pairs]] headers below define
    // pairs, and TOML does not allow a key to be defined both ways.
    if (topic.pairs.empty()) out += "pairs = []\n";
    for (const auto& p : topic.pairs) {
      append_topic_header(out, "[[", key, ".pairs", "]]");
      toml_text::append_string_line(out, "question", p.question);
      toml_text::append_string_line(out, "answer", p.answer);
      if (p.char_offset) append_uint_line(out, "char_offset", *p.char_offset);
      if (p.line_number) append_uint_line(out, "line_number", *p.line_number);
    }
  }
  append_semantic_tables(out, m.semantic);
  return out;
}

core::Result<DocumentMetadata, ProcessorError> document_metadata_from_toml(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text, std::string_view("metadata"));
  } catch (const toml::parse_error& e) {
    return core::Err{ProcessorError::toml_deserialize(toml_read::format_error(
        text, ReadError{std::string(e.description()), e.source().begin}))};
  }
  // format_error gets the same text that was parsed, because the error's position refers to it.
  auto meta = read_metadata(doc);
  if (!meta.ok()) {
    return core::Err{
        ProcessorError::toml_deserialize(toml_read::format_error(text, meta.error()))};
  }
  return std::move(meta).value();
}

core::Result<std::vector<std::string>, ProcessorError> document_metadata_tags_from_toml(std::string_view text) {
  // The root table ends at the first line that opens a table header.
  std::size_t cut = text.size();
  // This looks only at the first character of a line after blanks, so a row of a nested array or a
  // line inside a multi-line string can pass for a header. The cut is then too early, the head
  // does not parse, and the whole text is read below.
  for (std::size_t line = 0; line < text.size();) {
    std::size_t i = line;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] == '[') {
      cut = line;
      break;
    }
    const std::size_t end = text.find('\n', line);
    if (end == std::string_view::npos) break;
    line = end + 1;
  }
  // Without a header the head would be the whole text, so the full read is done straight away.
  if (cut < text.size()) {
    try {
      const toml::table head = toml::parse(text.substr(0, cut), std::string_view("metadata"));
      // A head that parses but fails as a record, for instance without content_hash, is not
      // reported from here; the full read decides and words the error.
      if (auto meta = read_metadata(head); meta.ok()) return std::move(meta->tags);
    } catch (const toml::parse_error&) {
      // A value that runs past the cut (a multi-line string): read it all.
    }
  }
  ORVO_ASSIGN_OR_RETURN(auto meta, document_metadata_from_toml(text));
  return std::move(meta.tags);
}

core::Result<DocumentMetadata, ProcessorError> load_document_metadata(
    const std::filesystem::path& path) {
  auto bytes = core::read_file(path);
  if (!bytes.ok()) return core::Err{ProcessorError::io(bytes.error().message)};
  // Checked before parsing, so undecodable bytes are an Io error and not a TOML one.
  if (!core::is_valid_utf8(*bytes)) {
    return core::Err{ProcessorError::io("stream did not contain valid UTF-8")};
  }
  return document_metadata_from_toml(*bytes);
}

core::Result<void, ProcessorError> save_document_metadata(const std::filesystem::path& path,
                                                          const DocumentMetadata& meta) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return core::Err{io_error(ec)};
  }
  // The text is complete before the file is touched, so a record refused for its integers leaves
  // the old file as it was.
  ORVO_ASSIGN_OR_RETURN(const std::string text, document_metadata_to_toml(meta));
  auto written = core::write_file_atomic(path, text, 0666);
  if (!written.ok()) return core::Err{ProcessorError::io(written.error().message)};
  return {};
}

std::optional<TopicQA> topics_map_insert(TopicsMap& topics, std::string key, TopicQA value) {
  auto it = topics.find(key);
  if (it == topics.end()) {
    topics.emplace(std::move(key), std::move(value));
    return std::nullopt;
  }
  // The old value is moved out before the slot is assigned, or it would be lost.
  std::optional<TopicQA> old = std::move(it->second);
  it->second = std::move(value);
  return old;
}

}  // namespace orvo::library
