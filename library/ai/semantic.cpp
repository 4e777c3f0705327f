/*
 * Turns a SemanticMap into TOML text and parsed TOML nodes back into a SemanticMap. Writing walks
 * the map and gives each key a semantic.<key> table, followed by arrays of tables for its concepts
 * and relationships. Reading goes down the same shape: the map reader calls the category reader,
 * which hands its two arrays to read_list with a reader for one element. A failure at any depth is
 * returned at once, so a caller gets a whole map or an error. No state is kept between calls.
 */
#include "library/ai/semantic_toml.hpp"

#include "library/toml/toml_text.hpp"

namespace orvo::library {
namespace {

using toml_read::Read;
using toml_read::Record;

// Opens a table or an array of tables after a blank line. With open "[[", a key written as legal,
// sub ".concepts" and close "]]", the line is [[semantic.legal.concepts]].
void append_header(std::string& out, std::string_view open, std::string_view key,
                   std::string_view sub, std::string_view close) {
  out += '\n';
  out += open;
  out += "semantic.";
  // Map keys are free text, so the key goes through append_key while the fixed parts around it are
  // appended as they are.
  toml_text::append_key(out, key);
  out += sub;
  out += close;
  out += '\n';
}

// The case numbers are positions in the name list given to Record::open, and so are the numbers
// given to require. Reordering or inserting a name means changing all three together.
Read<SemanticConcept> read_concept(const toml::node& n) {
  ORVO_ASSIGN_OR_RETURN(auto rec, Record::open(n, "SemanticConcept",
                                               {"concept_id", "value", "confidence", "context"}));
  SemanticConcept c;
  for (const auto& [idx, v] : rec.items()) {
    switch (idx) {
      case 0: { ORVO_ASSIGN_OR_RETURN(c.concept_id, toml_read::read_string(*v)); break; }
      case 1: { ORVO_ASSIGN_OR_RETURN(c.value, toml_read::read_string(*v)); break; }
      case 2: { ORVO_ASSIGN_OR_RETURN(c.confidence, toml_read::read_f32(*v)); break; }
      case 3: { ORVO_ASSIGN_OR_RETURN(c.context, toml_read::read_string(*v)); break; }
    }
  }
  // concept_id and value must be present. Without the others, confidence stays 0.0 and context
  // stays unset.
  ORVO_TRY(rec.require({0, 1}));
  return c;
}

Read<SemanticRelationship> read_relationship(const toml::node& n) {
  ORVO_ASSIGN_OR_RETURN(auto rec, Record::open(n, "SemanticRelationship",
                                               {"source", "source_type", "edge", "target",
                                                "target_type", "confidence", "evidence"}));
  SemanticRelationship r;
  for (const auto& [idx, v] : rec.items()) {
    switch (idx) {
      case 0: { ORVO_ASSIGN_OR_RETURN(r.source, toml_read::read_string(*v)); break; }
      case 1: { ORVO_ASSIGN_OR_RETURN(r.source_type, toml_read::read_string(*v)); break; }
      case 2: { ORVO_ASSIGN_OR_RETURN(r.edge, toml_read::read_string(*v)); break; }
      case 3: { ORVO_ASSIGN_OR_RETURN(r.target, toml_read::read_string(*v)); break; }
      case 4: { ORVO_ASSIGN_OR_RETURN(r.target_type, toml_read::read_string(*v)); break; }
      case 5: { ORVO_ASSIGN_OR_RETURN(r.confidence, toml_read::read_f32(*v)); break; }
      case 6: { ORVO_ASSIGN_OR_RETURN(r.evidence, toml_read::read_string(*v)); break; }
    }
  }
  // The first five names are required. Confidence and evidence, positions 5 and 6, may be missing
  // and then keep their defaults.
  ORVO_TRY(rec.require({0, 1, 2, 3, 4}));
  return r;
}

// Reads an array element by element, keeping its order. The first element that fails ends the read
// with its error, and the items gathered so far are dropped.
template <class T, class F>
Read<std::vector<T>> read_list(const toml::node& n, F&& read_one) {
  ORVO_ASSIGN_OR_RETURN(const toml::array* arr, toml_read::read_sequence(n));
  std::vector<T> out;
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    ORVO_ASSIGN_OR_RETURN(auto item, read_one(e));
    out.push_back(std::move(item));
  }
  return out;
}

Read<CategorySemantics> read_category_semantics(const toml::node& n) {
  ORVO_ASSIGN_OR_RETURN(auto rec, Record::open(n, "CategorySemantics",
                                               {"category", "concepts", "relationships"}));
  CategorySemantics s;
  for (const auto& [idx, v] : rec.items()) {
    switch (idx) {
      case 0: { ORVO_ASSIGN_OR_RETURN(s.category, toml_read::read_string(*v)); break; }
      case 1: {
        ORVO_ASSIGN_OR_RETURN(s.concepts, read_list<SemanticConcept>(*v, read_concept));
        break;
      }
      case 2: {
        ORVO_ASSIGN_OR_RETURN(s.relationships,
                              read_list<SemanticRelationship>(*v, read_relationship));
        break;
      }
    }
  }
  // Only the category is required; a missing concepts or relationships array leaves an empty
  // vector, the same value that an empty array gives.
  ORVO_TRY(rec.require({0}));
  return s;
}

}  // namespace

void append_semantic_tables(std::string& out, const SemanticMap& semantic) {
  // The bare header keeps the semantic table present in the file even with no categories; its
  // empty table reads back as an empty map.
  if (semantic.empty()) {
    out += "\n[semantic]\n";
    return;
  }
  for (const auto& [key, s] : semantic) {
    append_header(out, "[", key, "", "]");
    toml_text::append_string_line(out, "category", s.category);
    // These lines must come before any [[...]] header, because in TOML a key belongs to the last
    // header above it. They are written only for empty lists, since TOML forbids extending an
    // inline array with [[...]] tables of the same name.
    if (s.concepts.empty()) out += "concepts = []\n";
    if (s.relationships.empty()) out += "relationships = []\n";
    for (const auto& c : s.concepts) {
      append_header(out, "[[", key, ".concepts", "]]");
      toml_text::append_string_line(out, "concept_id", c.concept_id);
      toml_text::append_string_line(out, "value", c.value);
      toml_text::append_float_line(out, "confidence", static_cast<double>(c.confidence));
      // An unset context writes no line, so it reads back as unset and stays distinct from an
      // empty string.
      if (c.context) toml_text::append_string_line(out, "context", *c.context);
    }
    for (const auto& r : s.relationships) {
      append_header(out, "[[", key, ".relationships", "]]");
      toml_text::append_string_line(out, "source", r.source);
      toml_text::append_string_line(out, "source_type", r.source_type);
      toml_text::append_string_line(out, "edge", r.edge);
      toml_text::append_string_line(out, "target", r.target);
      toml_text::append_string_line(out, "target_type", r.target_type);
      toml_text::append_float_line(out, "confidence", static_cast<double>(r.confidence));
      if (r.evidence) toml_text::append_string_line(out, "evidence", *r.evidence);
    }
  }
}

Read<SemanticMap> read_semantic_map(const toml::node& n) {
  ORVO_ASSIGN_OR_RETURN(const toml::table* t, toml_read::read_map(n));
  SemanticMap out;
  // Document order decides which category's error is returned when several are bad; the resulting
  // map is sorted by key either way.
  for (const auto& [key, value] : toml_read::entries_in_document_order(*t)) {
    ORVO_ASSIGN_OR_RETURN(auto s, read_category_semantics(*value));
    out.insert_or_assign(std::string(key), std::move(s));
  }
  return out;
}

}  // namespace orvo::library
