// Semantic records of a page: concepts named on the page and relationships
// between them, per category. The system never makes them; it reads them
// from a page's metadata file and carries them into the next version of it.
//
// Plain values; copy freely, no shared state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvo::library {

struct SemanticConcept {
  std::string concept_id;
  std::string value;
  float confidence = 0.0f;
  std::optional<std::string> context;
  bool operator==(const SemanticConcept&) const = default;
};

struct SemanticRelationship {
  std::string source;
  std::string source_type;
  std::string edge;
  std::string target;
  std::string target_type;
  float confidence = 0.0f;
  std::optional<std::string> evidence;
  bool operator==(const SemanticRelationship&) const = default;
};

struct CategorySemantics {
  std::string category;
  std::vector<SemanticConcept> concepts;
  std::vector<SemanticRelationship> relationships;
  bool operator==(const CategorySemantics&) const = default;
};

// Keyed by free text; sorted so that two saves of one record give one text.
using SemanticMap = std::map<std::string, CategorySemantics>;

}  // namespace orvo::library
