// Page metadata files: the `.ai/<page path>.toml` file beside a collection's
// pages that holds a page's content hash, its Q&A pairs per category, its
// tags and its semantic records.
//
// The writer emits one fixed layout; the reader accepts any TOML document
// with the same content. Files are replaced atomically, so a reader never
// meets a torn file. No state, no locks: any thread may call these.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "library/ai/processor_error.hpp"
#include "library/ai/semantic.hpp"

namespace orvo::library {

enum class Category { Business, Technology, Commercial, People, News, Legal, Financial, Product };

inline constexpr std::array<Category, 8> kAllCategories = {
    Category::Business, Category::Technology, Category::Commercial, Category::People,
    Category::News,     Category::Legal,      Category::Financial,  Category::Product};

// "business", "technology", ...: the text form and the TOML form.
std::string_view category_name(Category c);
std::optional<Category> category_from_name(std::string_view name);

struct QAPair {
  std::string question;
  std::string answer;
  std::optional<std::uint64_t> char_offset;
  std::optional<std::uint64_t> line_number;
  bool operator==(const QAPair&) const = default;
};

struct TopicQA {
  Category topic = Category::Business;
  std::vector<QAPair> pairs;
  bool operator==(const TopicQA&) const = default;
};

// Keyed by text (the page processing uses the category's name); sorted so
// that two saves of one record give one text.
using TopicsMap = std::map<std::string, TopicQA>;

struct DocumentMetadata {
  std::string content_hash;
  std::string source_path;
  std::optional<std::string> title;
  std::string generated_at;
  TopicsMap topics;
  bool embeddings_generated = false;
  std::uint64_t page_number = 0;
  std::uint64_t char_count = 0;
  SemanticMap semantic;
  bool semantic_generated = false;
  std::vector<std::string> tags;
  bool operator==(const DocumentMetadata&) const = default;
};

// First 16 lower-case hex digits of the SHA-256 of the text's bytes.
std::string page_content_hash(std::string_view text);

// <collection>/.ai/<page path, relative to the collection, with its last
// extension replaced by toml>.
std::filesystem::path metadata_path_for(const std::filesystem::path& collection_dir,
                                        const std::filesystem::path& page_path);
// The same for a relative page path, as text relative to the collection
// (".ai/guide/setup.toml"), for callers that name thousands of them.
std::string metadata_file_for(std::string_view page_path);

// The file's text in the fixed layout; fails (TomlSerialize) for integers
// beyond the signed 64-bit range.
core::Result<std::string, ProcessorError> document_metadata_to_toml(const DocumentMetadata& meta);
// Reads a record from TOML text by the lenient record rules.
core::Result<DocumentMetadata, ProcessorError> document_metadata_from_toml(std::string_view text);

// The tags of a metadata text, reading only its top-level keys (they come
// before the first table header; the topics, most of the file, are not
// parsed). Where that part does not read on its own the whole text is read,
// so the answer is that of document_metadata_from_toml for every file whose
// tables are well formed.
core::Result<std::vector<std::string>, ProcessorError> document_metadata_tags_from_toml(std::string_view text);

core::Result<DocumentMetadata, ProcessorError> load_document_metadata(
    const std::filesystem::path& path);
// Creates missing parent directories and replaces the file atomically.
core::Result<void, ProcessorError> save_document_metadata(const std::filesystem::path& path,
                                                          const DocumentMetadata& meta);

// Replaces the value under `key` and returns the old one (the stored key
// stays), or adds the entry and returns none.
std::optional<TopicQA> topics_map_insert(TopicsMap& topics, std::string key, TopicQA value);

}  // namespace orvo::library
