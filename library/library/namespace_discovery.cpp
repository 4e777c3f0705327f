/*
 * Builds a map from library name to display name out of two sources: the libraries found below the
 * books root, then the namespaces a reachable embedder lists. Local names go in first and the
 * embedder only fills gaps, so a display name found through the books root wins over one made from
 * the bare name. A failed embedder step becomes a warning, and the caller still gets the local
 * names.
 */
#include "library/library/namespace_discovery.hpp"

#include <fmt/format.h>

#include "core/logger/logger.hpp"
#include "embedder_sdk/blocking.hpp"
#include "library/library/display_names.hpp"
#include "library/library/library_files.hpp"

namespace orvo::library {

namespace {

constexpr std::string_view kSource = "orvo_books.server";

void warn(const std::string& message) { core::console_log(kSource, core::LogLevel::Warn, message); }
void info(const std::string& message) { core::console_log(kSource, core::LogLevel::Info, message); }

// Checked for the embedder's names only; a local library with such a name is still listed.
bool reserved(std::string_view name) {
  return name == "default" || name == kPdfNamespace || name == kStateNamespace;
}

// Adds the embedder's namespaces; false when no runtime could be built, in
// which case the local names stand as they are.
bool add_embedder_namespaces(std::map<std::string, std::string>& names, std::string_view embedder_url) {
  auto rt = embedder_sdk::BlockingRuntime::create();
  if (!rt.ok()) {
    warn(fmt::format("Cannot create runtime for embedder discovery: {}", rt.error().to_string()));
    return false;
  }
  auto client = embedder_sdk::block_on_embedder_health(
      *rt, embedder_sdk::EmbedderConfig{std::string(embedder_url), std::string(kStateNamespace), 30000});
  if (!client.ok()) {
    warn(fmt::format("Cannot connect to embedder for namespace discovery: {}",
                     client.error().to_string()));
    // True although nothing was added: with the embedder unreachable, an empty map still gets the
    // default row.
    return true;
  }
  auto listed = embedder_sdk::namespace_list_on_runtime(*rt, *client);
  if (!listed.ok()) {
    warn(fmt::format("Failed to list namespaces from embedder: {}", listed.error().to_string()));
    return true;
  }
  // Counted before the filter below, so reserved and already known names are included.
  info(fmt::format("Embedder reports {} namespaces", listed->size()));
  for (const embedder_sdk::NamespaceInfo& ns : *listed) {
    if (reserved(ns.name) || names.count(ns.name) != 0) continue;
    info(fmt::format("  Discovered namespace from embedder: {} ({} docs)", ns.name, ns.doc_count));
    names.emplace(ns.name, library_display_name(ns.name));
  }
  return true;
}

}  // namespace

std::map<std::string, std::string> discover_embedder_namespaces(const std::filesystem::path& books_root,
                                                                std::string_view embedder_url) {
  std::map<std::string, std::string> names;
  for (const std::string& ns : list_namespaces(books_root)) names.emplace(ns, library_display_name_in(books_root, ns));
  // The call must stay first: it fills names, and testing empty() before it would skip the
  // embedder whenever local libraries exist.
  if (add_embedder_namespaces(names, embedder_url) && names.empty()) {
    names.emplace("default", "Orvo Books");
  }
  return names;
}

}  // namespace orvo::library
