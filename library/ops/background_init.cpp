#include "library/ops/background_init.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <optional>
#include <set>
#include <vector>
#include <system_error>
#include <thread>
#include <utility>

#include "core/text/utf8.hpp"
#include "embedder_sdk/embedder_client.hpp"
#include "library/ai/book_pages.hpp"
#include "library/ai/collection_run.hpp"
#include "library/books/book_list.hpp"
#include "library/doctree/book_config.hpp"
#include "library/library/ai_metadata_push.hpp"
#include "library/library/book_discovery.hpp"
#include "library/library/config_sync.hpp"
#include "library/library/library_files.hpp"
#include "library/library/namespace_discovery.hpp"
#include "library/ops/book_export_all.hpp"
#include "library/ops/book_indexing.hpp"
#include "library/ops/book_state.hpp"
#include "library/ops/git_sync.hpp"
#include "library/ops/side_by_side.hpp"
#include "library/pdf/page_pdf.hpp"
#include "os/git/git_repo.hpp"
#include "library/ops/work_stamp.hpp"
#include "core/hash/hash.hpp"
#include "library/doctree/dir_walk.hpp"
#include "os/git/git_url.hpp"

namespace orvo::library::ops {
namespace {

namespace fs = std::filesystem;

embedder_sdk::EmbedderConfig state_store_config(const OpsConfig& config) {
  return embedder_sdk::EmbedderConfig{config.embedder_url, std::string(kStateNamespace), 30000};
}

// Names the stamp of a collection's Q&A run; bump it when the run would
// treat unchanged files differently.
constexpr std::string_view kQaStampKind = "collection-qa 1";

fs::path qa_stamp_file(const fs::path& root, const std::string& dir) {
  return root / ".stamps" / "qa" / (core::hash_parts({dir}) + ".stamp");
}

// Calls `fn(path, relative)` for every folder and file below the canonical
// form of `dir`, which it gives; nothing when the tree has links or special
// files (a change behind a link would not show).
std::optional<std::string> walk_collection(const std::string& dir,
                                           const std::function<void(const std::string&, std::string_view)>& fn) {
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf) == nullptr) return std::nullopt;
  const std::string root(buf);
  bool plain = true;
  WalkOptions walk;
  walk.follow_directory_links = false;
  walk_directory(root, walk, [&](const WalkEntry& e) {
    if (e.type == EntryType::Other) {
      plain = false;
      return false;
    }
    fn(std::string(e.path), e.relative);
    return true;
  });
  if (!plain) return std::nullopt;
  return root;
}

bool is_metadata_entry(std::string_view relative) { return relative == ".ai" || relative.starts_with(".ai/"); }

void save_or_remove(const fs::path& stamp_file, const std::optional<WorkStamp>& stamp) {
  std::error_code ec;
  if (!stamp) {
    fs::remove(stamp_file, ec);
    return;
  }
  fs::create_directories(stamp_file.parent_path(), ec);
  (void)stamp->save(stamp_file);  // an unwritable stamp removes the file instead
}

// After a run that found every page of `dir` unchanged: every folder and
// file of the collection as it is now, so the next start can tell that
// running it again would find the same.
void save_qa_stamp(const fs::path& stamp_file, const std::string& dir) {
  std::optional<WorkStamp> stamp{std::in_place, std::string(kQaStampKind)};
  const auto root = walk_collection(dir, [&](const std::string& path, std::string_view) { stamp->add_input(path); });
  if (root) {
    stamp->add_input(*root);
  } else {
    stamp.reset();
  }
  save_or_remove(stamp_file, stamp);
}

// What a Q&A run reads of a collection (everything outside its .ai/), each
// entry with its identity as the run began; none when the tree has links or
// special files or an entry had changed within the last second (a later
// change might keep its identity).
using CollectionInputs = std::map<std::string, FileStamp>;

std::optional<CollectionInputs> collection_inputs(const std::string& dir) {
  CollectionInputs inputs;
  bool settled = true;
  const auto root = walk_collection(dir, [&](const std::string& path, std::string_view relative) {
    if (is_metadata_entry(relative)) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !FileStamp::of(st).settled()) {
      settled = false;
      return;
    }
    inputs.emplace(path, FileStamp::of(st));
  });
  if (!root || !settled) return std::nullopt;
  return inputs;
}

// A collection whose run processed pages and found every one done, with
// what the run read as it began.
struct ProcessedCollection {
  std::string dir;
  CollectionInputs inputs;
};

// The stamp an unchanged run would leave, for a collection whose run
// processed pages: written once the start's other writes into the
// collection (the indexer's vector caches) are done. Its inputs must be as
// the run found them (a page edited meanwhile has metadata of its older
// text, and is left for the next start); the .ai/ tree is the run's own
// output, recorded as it is now.
void save_qa_stamp_after_processing(const fs::path& stamp_file, const ProcessedCollection& done) {
  std::optional<WorkStamp> stamp{std::in_place, std::string(kQaStampKind)};
  std::size_t seen = 0;
  bool same = true;
  const auto root = walk_collection(done.dir, [&](const std::string& path, std::string_view relative) {
    if (is_metadata_entry(relative)) {
      stamp->add_output(path);
      return;
    }
    struct stat st {};
    const auto found = done.inputs.find(path);
    same = same && found != done.inputs.end() && ::stat(path.c_str(), &st) == 0 && FileStamp::of(st) == found->second;
    ++seen;
    stamp->add_input(path);
  });
  if (root && same && seen == done.inputs.size()) {
    stamp->add_input(*root);  // changed by the run only if it made .ai/: then settled by now, or no stamp
  } else {
    stamp.reset();
  }
  save_or_remove(stamp_file, stamp);
}

using ProcessedCollections = std::vector<ProcessedCollection>;

constexpr std::chrono::milliseconds kStampSettle{1100};

// False when `stop` was raised first.
bool wait_unless_stopped(std::chrono::milliseconds pause, const std::atomic<bool>& stop) {
  constexpr std::chrono::milliseconds kStep{50};
  for (; pause.count() > 0; pause -= kStep) {
    if (stop_requested(&stop)) return false;
    std::this_thread::sleep_for(std::min(pause, kStep));
  }
  return !stop_requested(&stop);
}

// The collections whose run processed pages and succeeded, for their
// stamps at the end of the start.
ProcessedCollections process_book_collections(const OpsConfig& config, const std::atomic<bool>& stop,
                                              ScanMemo& memo, const UnchangedBooks& unchanged_books,
                                              const std::shared_ptr<ai::ProviderSkips>& provider_skips) {
  ProcessedCollections processed;
  std::mutex processed_mutex;
  auto books = scan_books(config.libraries_dir);
  if (!books.ok() || books->empty()) return processed;
  ops_info("Processing collections for Q&A extraction...");
  const auto start = std::chrono::steady_clock::now();
  ProcessorOptions options;
  options.max_pairs = 10;
  options.concurrency = config.ai_concurrency;
  options.force = config.force_reindex;
  options.generate_embeddings = false;
  options.auto_commit = false;
  options.model = ai::Model::GptOss120b;
  options.stop = &stop;
  options.provider_skips = provider_skips;
  std::atomic<std::size_t> passed_over{0};
  auto run_collection = [&](const std::string& dir) {
    const fs::path stamp_file = qa_stamp_file(config.libraries_dir, dir);
    if (!config.force_reindex && WorkStamp::load_holding(stamp_file, std::string(kQaStampKind))) {
      passed_over.fetch_add(1);  // every page was unchanged last time, and nothing has changed since
      return;
    }
    auto inputs = collection_inputs(dir);
    auto stats = process_collections(dir, options);
    if (!stats.ok()) {
      ops_warn(fmt::format("Q&A processing failed for '{}': {}", core::utf8_lossy(dir), stats.error().to_string()));
      return;
    }
    if (stats->processed > 0) {
      ops_info(fmt::format("  Collection '{}': {} processed, {} unchanged", core::utf8_lossy(dir), stats->processed,
                           stats->unchanged));
    }
    const bool all_done = stats->errors == 0 && stats->skipped == 0 && !stop_requested(&stop);
    if (all_done && stats->processed == 0) {
      save_qa_stamp(stamp_file, dir);
      return;
    }
    std::error_code ec;
    fs::remove(stamp_file, ec);
    if (all_done && inputs) {
      std::lock_guard lock(processed_mutex);
      processed.push_back(ProcessedCollection{dir, std::move(*inputs)});
    }
  };
  // Every collection once, in the order the books name them.
  std::vector<std::string> dirs;
  std::set<std::string> listed;
  auto list_collection = [&](const std::string& dir) {
    if (listed.insert(dir).second) dirs.push_back(dir);
  };
  for (const auto& info : *books) {
    if (stop_requested(&stop)) return processed;
    if (auto known = unchanged_books.collections.find(info.path); known != unchanged_books.collections.end()) {
      for (const auto& dir : known->second) list_collection(dir);
      continue;
    }
    auto book = load_book_config(info.path);
    if (!book.ok()) {
      ops_warn(fmt::format("Failed to load book '{}': {}", info.name, book.error().to_string()));
      continue;
    }
    for (const auto& page : resolve_book_pages(*book, &memo)) list_collection(page.collection_path.string());
  }
  // Collections side by side keep the process-wide AI slots busy across the
  // ends of collections; that limit, not this width, bounds the calls. A run
  // may wait on providers for hours, so its lines are not held.
  run_side_by_side_live(dirs.size(), book_step_width(config.ai_concurrency), [&](std::size_t i) {
    if (!stop_requested(&stop)) run_collection(dirs[i]);
  });
  if (stop_requested(&stop)) return processed;
  if (passed_over.load() > 0) {
    ops_info(fmt::format("  {} collections unchanged since their last run, not read again", passed_over.load()));
  }
  ops_info(
      fmt::format("Collection Q&A processing complete ({} collections) in {}ms", dirs.size(), elapsed_ms(start)));
  return processed;
}

// The records as read back, and their stored texts by key, so that the
// persist step need not write a record again that holds the same text.
struct LoadedStates {
  PersistedBookStates states;
  std::map<std::string, std::string> stored;
};

LoadedStates load_persisted_states(const OpsConfig& config) {
  LoadedStates loaded;
  PersistedBookStates& states = loaded.states;
  auto client = embedder_sdk::EmbedderClient::connect(state_store_config(config));
  if (!client.ok()) {
    ops_warn(fmt::format("Cannot load persisted state (orvo_embedder unavailable): {}", client.error().to_string()));
    return loaded;
  }
  auto keys = client->kvs_list(kStateNamespace, kBookStateKeyPrefix);
  if (!keys.ok()) {
    ops_warn(fmt::format("Failed to list KVS keys: {}", keys.error().to_string()));
    return loaded;
  }
  // The records fetched side by side over pooled connections, read in key order.
  std::vector<std::optional<std::string>> values(keys->size());
  run_side_by_side(keys->size(), book_step_width(config.ai_concurrency), [&](std::size_t i) {
    auto value = client->kvs_get((*keys)[i], kStateNamespace);
    if (value.ok()) values[i] = std::move(value).value();
  });
  for (std::size_t i = 0; i < keys->size(); ++i) {
    if (!values[i]) continue;
    if (read_book_state(*values[i], states)) loaded.stored[(*keys)[i]] = std::move(*values[i]);
  }
  if (!states.empty()) ops_info(fmt::format("Loaded persisted state for {} books from KVS", states.size()));
  return loaded;
}

// The number of books whose state is stored.
std::uint64_t persist_states(const OpsConfig& config, const IndexedBooks& persistable,
                             const std::map<std::string, std::string>& stored, const std::atomic<bool>& stop,
                             const std::map<fs::path, std::string>& known_hashes) {
  auto client = embedder_sdk::EmbedderClient::connect(state_store_config(config));
  if (!client.ok()) {
    ops_warn(fmt::format("Cannot persist state (orvo_embedder unavailable): {}", client.error().to_string()));
    return 0;
  }
  for (const auto ns : {kStateNamespace, kPdfNamespace}) {
    if (auto made = client->create_namespace(ns); !made.ok()) {
      ops_warn(fmt::format("Failed to persist book state: {}", made.error().to_string()));
      return 0;
    }
  }
  const fs::path& root = config.libraries_dir;
  std::vector<std::pair<std::string, fs::path>> dirs;
  const bool finished = for_each_exported_book_dir(root, &stop, [&](const std::string& library, const fs::path& dir) {
    // A book whose indexing failed or left nothing keeps its old record,
    // so the next start indexes it again.
    if (persistable.contains(dir)) dirs.emplace_back(library, dir);
  });
  if (!finished) return 0;
  // Books side by side: each record is one call over a pooled connection.
  std::atomic<std::uint64_t> count{0};
  run_side_by_side(dirs.size(), book_step_width(config.ai_concurrency), [&](std::size_t i) {
    if (stop_requested(&stop)) return;
    const auto& [library, dir] = dirs[i];
    auto book = load_exported_book(dir);
    if (!book.ok()) return;
    const auto known = known_hashes.find(dir);
    const std::string hash = known != known_hashes.end() ? known->second : book_content_hash(*book);
    const std::string ns = book_state_namespace(*book, library);
    ops_info(fmt::format("  Persisting '{}' — ns={}, pages={}, hash={}", book->title, ns, book->pages.size(),
                         hash.substr(0, 8)));
    const std::string key = book_state_key(*book);
    const std::string value = book_state_value(*book, library, dir, hash);
    if (auto it = stored.find(key); it != stored.end() && it->second == value) {
      count.fetch_add(1);  // stored as it stands: no write needed
      return;
    }
    auto set = client->kvs_set(key, value, kStateNamespace);
    if (!set.ok()) {
      ops_warn(fmt::format("Failed to persist state for '{}': {}", book->title, set.error().to_string()));
      return;
    }
    count.fetch_add(1);
  });
  if (stop_requested(&stop)) return count.load();
  if (count.load() > 0) ops_info(fmt::format("Persisted state for {} books in orvo_embedder KVS", count.load()));
  return count.load();
}

void push_ai(const OpsConfig& config) {
  ops_info("[push-ai] Pushing .ai/ metadata to git remotes...");
  std::set<std::string> urls;
  if (auto books = scan_books(config.libraries_dir); books.ok()) {
    for (const auto& info : *books) {
      auto book = load_book_config(info.path);
      if (!book.ok()) continue;
      for (const auto& scan : book->scan) {
        if (scan.git_url && !scan.git_url->empty()) urls.insert(*scan.git_url);
      }
    }
  }
  if (urls.empty()) {
    ops_info("[push-ai] No git-based books found, nothing to push.");
    return;
  }
  const std::string code_dir = default_code_dir();
  for (const auto& url : urls) {
    const auto checkout = git_checkout_path(url, code_dir);
    if (!checkout) {
      ops_warn(fmt::format("[push-ai] Could not derive repo path for {}", os::redact_url_credentials(url)));
      continue;
    }
    const auto git_lock = lock_git_checkout(*checkout);
    const std::string shown = core::utf8_lossy(checkout->string());
    std::error_code ec;
    if (!fs::exists(*checkout / ".git", ec)) {
      ops_warn(fmt::format("[push-ai] No .git found at {}, skipping", shown));
      continue;
    }
    ops_info(fmt::format("[push-ai] Pushing {}", shown));
    ops_info(fmt::format("[push-ai]   {}", push_ai_metadata(*checkout, os::split_url_credentials(url).credentials)));
  }
}

}  // namespace

void update_shared_state(const std::map<std::string, std::string>& names) { publish_library_names(names); }

std::uint64_t index_books(const OpsConfig& config, const std::set<fs::path>& books,
                          const std::map<fs::path, std::string>& known_hashes, const std::atomic<bool>& stop) {
  if (books.empty()) return 0;
  const std::lock_guard lock(book_indexing_lock());
  const LoadedStates loaded = load_persisted_states(config);
  const IndexedBooks persistable = index_all_books(config, loaded.states, &stop, &known_hashes,
                                                   std::make_shared<ai::ProviderSkips>(), &books);
  if (stop_requested(&stop) || persistable.empty()) return 0;
  return persist_states(config, persistable, loaded.stored, stop, known_hashes);
}

void remove_crash_leftovers(const OpsConfig& config) {
  std::set<std::string> code_roots{expand_code_root(config.code_root), default_code_dir()};
  for (const auto& code_root : code_roots) {
    if (const auto n = os::git_remove_partial_clones(code_root)) {
      ops_info(fmt::format("[init] Removed {} unfinished clone(s) an earlier run left in {}", n,
                           core::utf8_lossy(code_root)));
    }
  }
  if (const auto n = end_leftover_browsers()) ops_info(fmt::format("[init] Ended {} browser(s) an earlier run left", n));
}

void background_init(const OpsConfig& config, const std::atomic<bool>& stop) {
  const fs::path& root = config.libraries_dir;
  remove_crash_leftovers(config);
  ops_info("[init] Discovering namespaces from embedder...");
  update_shared_state(discover_embedder_namespaces(root, config.embedder_url));
  if (stop_requested(&stop)) return;

  // One memo for the whole start: a folder that many books scan is searched
  // (and a repository pulled) once, not once per book and step.
  ScanMemo scan_memo;
  UnchangedBooks unchanged_books;
  auto exported = export_all_books(config, &scan_memo, &unchanged_books);
  if (!exported.ok()) {
    ops_warn(fmt::format("Export error: {}", exported.error().to_string()));
    return;
  }
  ops_info(fmt::format("Export directory: {}", core::utf8_lossy(exported->string())));
  if (stop_requested(&stop)) return;

  rebuild_book_list(root);
  update_shared_state(discover_embedder_namespaces(root, config.embedder_url));
  sync_library_configs(root, config.embedder_url);
  if (stop_requested(&stop)) return;

  // One list for the whole run: a provider that hung once is not waited
  // for again by a later page, collection or book.
  const auto provider_skips = std::make_shared<ai::ProviderSkips>();
  const ProcessedCollections processed =
      process_book_collections(config, stop, scan_memo, unchanged_books, provider_skips);
  if (stop_requested(&stop)) return;

  // The re-export tells the content hashes of what it leaves on disk.
  unchanged_books.content_hashes.clear();
  reexport_namespace(root, &scan_memo, &unchanged_books, book_step_width(config.ai_concurrency));
  rebuild_book_list(root);
  if (stop_requested(&stop)) return;

  {
    const std::lock_guard indexing(book_indexing_lock());
    const LoadedStates loaded = load_persisted_states(config);
    const IndexedBooks persistable =
        index_all_books(config, loaded.states, &stop, &unchanged_books.content_hashes, provider_skips);
    if (stop_requested(&stop)) return;

    persist_states(config, persistable, loaded.stored, stop, unchanged_books.content_hashes);
    if (stop_requested(&stop)) return;
  }

  // A start that processed pages leaves the stamps a start that found
  // nothing changed leaves, so that the next start costs no more than later
  // ones: once nothing of this start writes into the collections any more
  // and its writes have settled (a stamp holds only files left alone for a
  // second, a short wait beside a run that asked a provider for pages), the
  // processed collections are stamped and the books whose export stamps
  // were refused for fresh metadata are exported once more, unchanged.
  if (!processed.empty()) {
    if (!wait_unless_stopped(kStampSettle, stop)) return;
    for (const auto& done : processed) save_qa_stamp_after_processing(qa_stamp_file(root, done.dir), done);
    ScanMemo settled_memo;
    UnchangedBooks settled_books;
    reexport_namespace(root, &settled_memo, &settled_books, book_step_width(config.ai_concurrency));
    if (stop_requested(&stop)) return;
  }

  if (config.push_ai) push_ai(config);
  ops_info("Background initialization complete.");
}

bool spawn_background_init(core::http::BlockingPool& pool, OpsConfig config,
                           std::shared_ptr<const std::atomic<bool>> stop) {
  return pool.post([config = std::move(config), stop = std::move(stop)] { background_init(config, *stop); });
}

}  // namespace orvo::library::ops
