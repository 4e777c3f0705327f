// Start-up discovery of the embedder's namespaces.
//
// The embedder may hold namespaces that have no directory below the books
// root; discover_embedder_namespaces joins them to the local libraries as
// library names with display names. It changes nothing on disk or in the
// embedder, never fails (problems are reported on the console and in the log
// under "orvo_books.server") and blocks for the embedder calls, so it must
// run on a plain or blocking-pool thread, never on an I/O thread.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace orvo::library {

// The key-value namespace of the system's own records (library configs,
// book state); never a library.
inline constexpr std::string_view kStateNamespace = "orvobooks_state";
inline constexpr std::string_view kPdfNamespace = "orvobooks_pdf";

std::map<std::string, std::string> discover_embedder_namespaces(
    const std::filesystem::path& books_root, std::string_view embedder_url);

}  // namespace orvo::library
