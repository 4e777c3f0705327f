// Orvoscript ebook definitions turned into book files.
//
// An `ebooks` directory holds one directory per ebook: config.orvo with its
// name, title and description, and further orvoscript files whose
// `!!site.page` actions list its pages. convert_orvoscript_ebooks writes one
// book.toml-format file per ebook, `<output>/<namespace>_<ebook>.toml`, with
// the hash of its sources, and skips ebooks whose hash is unchanged.
// place_ebook_files copies such files into a library's books/ tree.
//
// No state but the files; runs on the caller's thread. Lines go to the
// console and the log under "orvo_books.server", never to an import job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::library::ops {

// Parameter name to value; the action's own name under "_action".
using OrvoAction = std::map<std::string, std::string>;

std::vector<OrvoAction> parse_orvoscript_actions(const std::filesystem::path& path);
void tokenize_orvoscript_params(std::string_view text, OrvoAction& action);

// Extension exactly "orvo" or "orvoscript".
bool is_orvoscript_file(const std::filesystem::path& file);
// The page files of an ebook directory (orvoscript files other than
// scan.orvo, menus.orvo, config.orvo and include.orvo), sorted by name.
std::vector<std::filesystem::path> find_orvoscript_files(const std::filesystem::path& ebook_dir);

// `name` less a leading "<prefix>_", else `name` whole.
std::string strip_prefix_formatted(std::string_view name, std::string_view prefix);

// The number of ebook files written by this call.
std::uint64_t convert_orvoscript_ebooks(const std::filesystem::path& ebooks_dir,
                                        const std::filesystem::path& output_dir, std::string_view ns,
                                        const std::filesystem::path& repo_root);

// Copies every "*.toml" of `dir` to <books_root>/<ns>/books/<book>/book.toml,
// the book being the stem less "<ns>_". With `require_prefix`, files whose
// stem lacks that prefix are passed over; otherwise their whole stem names
// the book. Book names that are not one path component are passed over.
// The number of files copied.
std::uint64_t place_ebook_files(const std::filesystem::path& dir, const std::filesystem::path& books_root,
                                std::string_view ns, bool require_prefix);

}  // namespace orvo::library::ops
