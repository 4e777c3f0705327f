// Page processing: brings the metadata file of one Markdown page up to date
// (hash test, Q&A extraction per category, optional embedding, save).
//
// One blocking call per page. Calls for different pages may run on any
// number of threads at once; they share nothing but the file system and the
// services. Two calls for the same page at once are not guarded against.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_client.hpp"
#include "core/base/result.hpp"
#include "library/ai/processor_error.hpp"
#include "library/ai/processor_options.hpp"

namespace orvo::library {

// `page_path` is relative to `collection_dir`, as the document tree records
// it. A page counts as done (its new hash is stored) only when every
// category was extracted; otherwise what was found is kept, the result is
// an error and the next run tries the page again.
core::Result<PageOutcome, ProcessorError> process_page_ai(const ai::AiClient& client,
                                                          const std::filesystem::path& collection_dir,
                                                          const std::filesystem::path& page_path,
                                                          const ProcessorOptions& options);

// The text after "# " of the first line that, trimmed, starts with it.
std::optional<std::string> page_title_from_text(std::string_view text);

}  // namespace orvo::library
