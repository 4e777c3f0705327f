#include "library/ai/page_process.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fs/atomic_write.hpp"
#include "core/text/utf8.hpp"
#include "embedder_sdk/embedder_client.hpp"
#include "embedder_sdk/socket_paths.hpp"
#include "core/logger/console.hpp"
#include "library/ai/page_metadata.hpp"
#include "library/ai/qa_extract.hpp"
#include "library/doctree/text.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kEmbedBatch = 10;

std::size_t pair_count(const TopicsMap& topics) {
  std::size_t n = 0;
  for (const auto& [key, topic] : topics) n += topic.pairs.size();
  return n;
}

// Sends "Q: .. A: .." of every pair to the local embedder in batches of ten;
// the vectors are not kept, only success matters.
core::Result<void, ProcessorError> embed_pairs(const TopicsMap& topics) {
  std::vector<std::string> texts;
  for (const auto& [key, topic] : topics) {
    for (const auto& p : topic.pairs) texts.push_back(fmt::format("Q: {} A: {}", p.question, p.answer));
  }
  embedder_sdk::EmbedderConfig config;
  config.url = embedder_sdk::embedder_socket_url();
  config.namespace_ = "default";
  config.timeout_ms = 30000;
  auto client = embedder_sdk::embedder_connect(std::move(config));
  if (!client.ok()) {
    return core::Err{
        ProcessorError::ai_client("Failed to create embedder: " + client.error().to_string())};
  }
  core::console_out_line("    Using orvo_embedder for embeddings");
  for (std::size_t start = 0; start < texts.size(); start += kEmbedBatch) {
    const std::size_t end = std::min(texts.size(), start + kEmbedBatch);
    std::vector<std::string> batch(std::make_move_iterator(texts.begin() + start),
                                   std::make_move_iterator(texts.begin() + end));
    auto vectors = embedder_sdk::embedder_embed(*client, std::move(batch));
    if (!vectors.ok()) {
      return core::Err{ProcessorError::ai_client("Embedding failed: " + vectors.error().to_string())};
    }
  }
  return {};
}

// Whole seconds since the epoch, in full (not the 32-bit log timestamp,
// which wraps); a clock before the epoch gives 0.
std::string generated_at_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since).count();
  return std::to_string(secs < 0 ? 0 : secs);
}

std::vector<std::string> tags_of(const TopicsMap& topics) {
  std::vector<std::string> tags;
  for (const auto& [key, topic] : topics) {
    if (!topic.pairs.empty()) tags.push_back(lower_case(key));
  }
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  return tags;
}

// An earlier file that exists but cannot be read is moved aside before a new
// one takes its place, so its records (semantic data above all) survive.
core::Result<void, ProcessorError> keep_unreadable_aside(const fs::path& meta_path,
                                                         const std::string& reason) {
  fs::path aside = meta_path;
  aside += ".bad";
  std::error_code ec;
  fs::rename(meta_path, aside, ec);
  if (ec) {
    return core::Err{ProcessorError::io(fmt::format(
        "cannot move unreadable metadata file {} aside: {}", meta_path.string(),
        core::io_error_from_errno(ec.value()).message))};
  }
  core::console_out_line(fmt::format("    Warning: unreadable metadata file {} kept as {}: {}",
                             meta_path.string(), aside.string(), reason));
  return {};
}

}  // namespace

std::optional<std::string> page_title_from_text(std::string_view text) {
  std::optional<std::string> title;
  for_each_line(text, [&](std::string_view raw) {
    const std::string_view line = trim_unicode(raw);
    if (line.size() >= 2 && line[0] == '#' && line[1] == ' ') {
      title = std::string(trim_unicode(line.substr(2)));
      return false;
    }
    return true;
  });
  return title;
}

core::Result<PageOutcome, ProcessorError> process_page_ai(const ai::AiClient& client,
                                                          const fs::path& collection_dir,
                                                          const fs::path& page_path,
                                                          const ProcessorOptions& options) {
  auto read = core::read_file(collection_dir / page_path);
  if (!read.ok()) return core::Err{ProcessorError::io(read.error().message)};
  const std::string text = std::move(read).value();
  if (!core::is_valid_utf8(text)) {
    return core::Err{ProcessorError::io("stream did not contain valid UTF-8")};
  }
  const std::string hash = page_content_hash(text);
  const fs::path meta_path = metadata_path_for(collection_dir, page_path);

  std::optional<DocumentMetadata> previous;
  std::optional<std::string> unreadable;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(meta_path, ec))) {
    auto loaded = load_document_metadata(meta_path);
    if (loaded.ok()) {
      previous = std::move(loaded).value();
    } else {
      unreadable = loaded.error().to_string();
    }
  }
  if (!options.force && previous && previous->content_hash == hash) {
    // Pairs saved earlier without the embeddings this run asks for get them
    // now, without asking the model again.
    if (options.generate_embeddings && !previous->embeddings_generated && pair_count(previous->topics) > 0) {
      ORVO_TRY(embed_pairs(previous->topics));
      previous->embeddings_generated = true;
      ORVO_TRY(save_document_metadata(meta_path, *previous));
      return PageOutcome::Processed;
    }
    return PageOutcome::Unchanged;
  }
  const std::size_t previous_total = previous ? pair_count(previous->topics) : 0;

  DocumentMetadata record;
  record.content_hash = hash;
  record.source_path = core::utf8_lossy(page_path.string());
  record.title = page_title_from_text(text);
  record.generated_at = generated_at_now();
  if (previous) {
    record.semantic = previous->semantic;
    record.semantic_generated = previous->semantic_generated;
  }

  std::vector<std::pair<Category, ProcessorError>> failures;
  log_long_paragraphs(text, record.source_path);
  for (const Category category : options.categories) {
    // A stopping server leaves the page undone (its hash unsaved) for the next run.
    if (stop_requested(options.stop)) {
      return core::Err{ProcessorError::stopped()};
    }
    auto pairs = extract_qa_pairs(client, text, category, options);
    if (!pairs.ok() && pairs.error().is_stopped()) return core::Err{std::move(pairs).error()};
    if (!pairs.ok()) {
      core::console_out_line(fmt::format("    Warning: Failed to extract {} Q&A: {}", category_name(category),
                                 pairs.error().to_string()));
      failures.emplace_back(category, std::move(pairs).error());
      continue;
    }
    if (pairs->empty()) continue;
    topics_map_insert(record.topics, std::string(category_name(category)),
                      TopicQA{category, std::move(pairs).value()});
  }
  const std::size_t new_total = pair_count(record.topics);

  auto save = [&](const DocumentMetadata& m) -> core::Result<void, ProcessorError> {
    if (unreadable) {
      ORVO_TRY(keep_unreadable_aside(meta_path, *unreadable));
      unreadable.reset();
    }
    return save_document_metadata(meta_path, m);
  };

  if (!failures.empty()) {
    // Not done: the page's hash is not stored, so the next run tries again.
    // What was found is kept, beside the earlier pairs of the categories
    // that failed.
    const auto& [first_category, first_error] = failures.front();
    ProcessorError incomplete{
        first_error.kind,
        fmt::format("{} of {} categories failed, first ({}): {}", failures.size(),
                    options.categories.size(), category_name(first_category), first_error.text)};
    if (new_total == 0) return core::Err{std::move(incomplete)};
    if (previous) {
      for (const auto& [category, error] : failures) {
        const auto it = previous->topics.find(std::string(category_name(category)));
        if (it != previous->topics.end() && !record.topics.count(it->first)) {
          record.topics.insert(*it);
        }
      }
    }
    record.content_hash.clear();
    record.tags = tags_of(record.topics);
    ORVO_TRY(save(record));
    return core::Err{std::move(incomplete)};
  }

  if (new_total == 0 && previous_total > 0) {
    core::console_out_line(fmt::format(
        "    Warning: extraction returned 0 Q&A but existing has {}; preserving old data",
        previous_total));
    // Every category answered (a failed one returned above), so the page is
    // done: the old pairs take the new hash and the next run asks nothing.
    DocumentMetadata kept = std::move(*previous);
    kept.content_hash = record.content_hash;
    kept.generated_at = record.generated_at;
    kept.title = record.title;
    ORVO_TRY(save(kept));
    return PageOutcome::Processed;
  }

  record.tags = tags_of(record.topics);
  std::optional<ProcessorError> embed_error;
  if (options.generate_embeddings && new_total > 0) {
    auto embedded = embed_pairs(record.topics);
    if (embedded.ok()) {
      record.embeddings_generated = true;
    } else {
      embed_error = std::move(embedded).error();
    }
  }
  ORVO_TRY(save(record));
  if (embed_error) {
    // The pairs are saved without embeddings; the failure is still the
    // page's result so that it is seen and counted.
    embed_error->text += " (Q&A saved without embeddings)";
    return core::Err{std::move(*embed_error)};
  }
  return PageOutcome::Processed;
}

}  // namespace orvo::library
