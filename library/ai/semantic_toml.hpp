// The `semantic` tables of a page metadata file: writing in the file's fixed
// layout and reading by the lenient record rules. Pure functions.
#pragma once

#include <string>

#include <toml++/toml.h>

#include "library/ai/semantic.hpp"
#include "library/toml/toml_read.hpp"

namespace orvo::library {

// Appends the tables (each after a blank line); an empty map gives the
// bare "[semantic]" header.
void append_semantic_tables(std::string& out, const SemanticMap& semantic);

toml_read::Read<SemanticMap> read_semantic_map(const toml::node& n);

}  // namespace orvo::library
