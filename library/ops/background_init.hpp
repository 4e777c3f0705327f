// The one background initialisation after start-up: first the clean-up of
// what a crashed run left (unfinished clones below the code roots, browsers
// of its prints), then namespace discovery,
// export (after the git library sync), book list, configuration sync, Q&A
// processing of the books' collections, re-export, indexing of changed
// books, persisting every book's state and, on request, the push of .ai/
// metadata; and update_shared_state, the merge of library names.
//
// background_init blocks its thread for the whole run and never fails; it
// checks `stop` between steps, collections, books and pages, so a stopping
// server is not held up by a long first run. It takes no lock of its own
// beyond those of the operations it calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/http/blocking_pool.hpp"
#include "library/ops/ops_config.hpp"

namespace orvo::library::ops {

// Merges library name to display name pairs into LIBRARY_NAMES.
void update_shared_state(const std::map<std::string, std::string>& names);

void background_init(const OpsConfig& config, const std::atomic<bool>& stop);

// The indexing and state-persisting steps of background_init for the books
// of the given folders only (those an import made or changed), so that the
// next start passes over them; `known_hashes` as index_all_books takes
// them. The number of books whose state is stored.
std::uint64_t index_books(const OpsConfig& config, const std::set<std::filesystem::path>& books,
                          const std::map<std::filesystem::path, std::string>& known_hashes,
                          const std::atomic<bool>& stop);

// The clean-up step of background_init, with a line for each kind removed.
void remove_crash_leftovers(const OpsConfig& config);

// Posts background_init to `pool`; false when the pool no longer takes work.
bool spawn_background_init(core::http::BlockingPool& pool, OpsConfig config,
                           std::shared_ptr<const std::atomic<bool>> stop);

}  // namespace orvo::library::ops
