// The collection run: Q&A processing over every page of one collection
// directory, with at most `concurrency` pages in work at once, progress
// lines, totals and the optional auto-commit of `.ai/`.
//
// Synchronous for its caller: it returns after every page is done. Pages run
// on a pool of at most max(concurrency, 1) worker threads (never one thread
// per page, nor more than the process-wide Q&A limit); each page gets its
// own AI client and holds one slot of that limit while it is processed. Workers share only atomic
// counters, and every line is printed whole. A page that fails in any way,
// an exception included, counts as an error and frees its slot.
#pragma once

#include <filesystem>

#include "core/base/result.hpp"
#include "library/ai/processor_error.hpp"
#include "library/ai/processor_options.hpp"

namespace orvo::library {

// CollectionNotFound (with the document tree's text) when `dir` cannot be
// scanned as a collection; otherwise the counts.
core::Result<ProcessingStats, ProcessorError> process_collections(const std::filesystem::path& dir,
                                                                  const ProcessorOptions& options);

}  // namespace orvo::library
