/*
 * Serves three HTTP routes that turn a Markdown URL into a cached PDF, list those PDFs and delete
 * one. A conversion rewrites page links to raw addresses, fetches the text, refuses HTML, picks a
 * title and hands the Markdown to the PDF library, which returns the hash. Listing starts from the
 * cache directory and only then adds titles and source URLs from the embedder's key-value records,
 * so a PDF is listed even when the embedder is down. Deleting removes the file first and the
 * records after it. The handlers share only the read-only AppState.
 */
#include "server/web/http/url_pdf_routes.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "ai/https_client.hpp"
#include "core/text/case.hpp"
#include "core/text/utf8.hpp"
#include "embedder_sdk/embedder_client.hpp"
#include "library/pdf/pdf_store.hpp"
#include "library/pdf/url_pdf.hpp"
#include "os/git/git_url.hpp"
#include "server/web/http/file_routes.hpp"
#include "server/web/http/header_text.hpp"

namespace orvo::server {
namespace {

namespace fs = std::filesystem;
using core::Err;
using core::http::Response;
using core::json::Value;

// The trailing slash makes the host match only where a path follows, and both constants carry it
// so that swapping one for the other leaves the rest of the address intact.
constexpr std::string_view kWebHost = "github.com/";
constexpr std::string_view kRawHost = "raw.githubusercontent.com/";
constexpr std::string_view kHtmlRefusal =
    "URL returned HTML instead of markdown. Please use a direct link to the raw .md file (e.g. append /raw/ or "
    "?raw=true to forge/GitHub URLs).";

// The search resumes behind the inserted text, so the loop ends even when `to` contains `from`.
// `from` must not be empty, since an empty pattern matches at every position.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

Response json_answer(unsigned status, const Value& v) { return Response::json(status, core::json::dump(v)); }

// Turns a cache file name back into its hash: "url_ab12.pdf" becomes "ab12". The loops also strip
// a prefix or suffix that is repeated.
std::string strip_prefixes(std::string name) {
  while (name.starts_with("url_")) name.erase(0, 4);
  while (name.ends_with(".pdf")) name.erase(name.size() - 4);
  return name;
}

}  // namespace

std::string raw_fetch_address(const std::string& url) {
  std::string address = url;
  // This form is recognised by its path alone, on any host. The "/blob/" form also needs the
  // GitHub host, because "/blob/" may be an ordinary folder elsewhere. An address that fits
  // neither comes back unchanged.
  if (address.find("/src/branch/") != std::string::npos) {
    replace_all(address, "/src/branch/", "/raw/branch/");
  } else if (address.find(kWebHost) != std::string::npos && address.find("/blob/") != std::string::npos) {
    replace_all(address, kWebHost, kRawHost);
    replace_all(address, "/blob/", "/");
  }
  return address;
}

std::string title_from_url(std::string_view url) {
  url = url.substr(0, url.find('?'));
  const std::size_t slash = url.rfind('/');
  // A URL that ends in a slash leaves an empty name, and so an empty title.
  std::string name(slash == std::string_view::npos ? url : url.substr(slash + 1));
  while (name.ends_with(".mdx")) name.erase(name.size() - 4);
  while (name.ends_with(".md")) name.erase(name.size() - 3);
  std::replace(name.begin(), name.end(), '_', ' ');
  std::replace(name.begin(), name.end(), '-', ' ');
  return name;
}

std::string url_pdf_title(const std::string& requested, std::string_view markdown, std::string_view url) {
  if (!requested.empty()) return requested;
  std::size_t start = 0;
  while (start < markdown.size()) {
    // A last line without a newline ends at the end of the text; `start` then becomes size + 1,
    // which ends the loop.
    std::size_t nl = markdown.find('\n', start);
    if (nl == std::string_view::npos) nl = markdown.size();
    std::string_view line = markdown.substr(start, nl - start);
    // With CRLF line ends, the '\r' would otherwise end up in the title.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The space is part of the match, so neither "#tag" nor "## Part" counts as a title line.
    if (line.starts_with("# ")) return library::markdown_title(line);
    start = nl + 1;
  }
  return title_from_url(url);
}

core::Result<Value, std::string> convert_url_pdf_task(const AppState& state, const std::string& url,
                                                      const std::string& title) {
  ai::HttpsRequest request;
  request.url = raw_fetch_address(url);
  request.get = true;
  request.timeout_secs = 60;
  // A 404 or similar status arrives as an error here, so its error page is never rendered as a
  // document.
  request.error_status_is_failure = true;
  request.max_redirects = 5;
  auto answer = ai::https_post(request);
  if (!answer.ok()) {
    // Only the wording differs between a body that broke off and a fetch that failed. Both
    // messages are redacted because the error text may repeat the URL with its credentials.
    if (answer.error().kind == ai::HttpsFailure::Kind::Body)
      return Err{os::redact_url_credentials("Failed to read response body: " + answer.error().text)};
    return Err{os::redact_url_credentials("Failed to fetch URL: " + answer.error().text)};
  }
  const std::string content_type = visible_header_text(answer->content_type);
  std::string_view body = answer->body;
  // Leading white space is skipped so that a doctype after blank lines is still noticed, even when
  // the content type does not say HTML. For an empty or blank body `first` is npos, and the substr
  // is not reached.
  const std::size_t first = body.find_first_not_of(" \t\r\n\f\v");
  if (content_type.find("text/html") != std::string::npos ||
      (first != std::string_view::npos && body.substr(first).starts_with("<!")))
    return Err{std::string(kHtmlRefusal)};
  const std::size_t last_slash = url.rfind('/');
  const std::string base = last_slash == std::string::npos ? url : url.substr(0, last_slash + 1);
  const std::string markdown = library::rewrite_markdown_image_links(body, base);
  const std::string used_title = url_pdf_title(title, markdown, url);
  auto hash = library::generate_url_pdf(state.libraries_dir, state.embedder_url, url, used_title, markdown);
  if (!hash.ok()) return Err{std::move(hash).error()};
  return Value{{"hash", std::move(*hash)}, {"sourceUrl", os::redact_url_credentials(url)}, {"title", used_title}};
}

Value list_url_pdfs_task(const AppState& state) {
  struct Item {
    std::string hash;
    std::uint64_t size_kb = 0;
    std::string source_url;
    std::string title;
  };
  std::vector<Item> items;
  std::error_code ec;
  // The error_code overload reports a missing cache directory in `ec` instead of throwing, and the
  // list is then empty.
  fs::directory_iterator it(library::pdf_cache_dir(state.libraries_dir), ec);
  if (!ec) {
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      // Other PDFs share this directory, so the prefix decides what is listed. The name goes into
      // a JSON answer, which has to be UTF-8.
      if (!core::is_valid_utf8(name) || name.size() < 4 || !name.starts_with("url_") || !name.ends_with(".pdf"))
        continue;
      std::error_code size_ec;
      const auto size = fs::file_size(it->path(), size_ec);
      // Whole KiB, rounded down: 1023 bytes give 0 and 1024 give 1. A file whose size can't be
      // read, perhaps because it was just deleted, stays in the list with 0.
      items.push_back({strip_prefixes(name), size_ec ? 0 : size / 1024, {}, {}});
    }
  }
  // Without a connection the items keep empty titles and the directory's unspecified order;
  // sorting happens only inside this block.
  if (auto client = embedder_sdk::embedder_connect(pdf_records_config(state)); client.ok()) {
    for (auto& item : items) {
      auto meta = embedder_sdk::embedder_kvs_get(*client, std::nullopt, "pdf:meta:" + item.hash);
      // A failed read, an absent record and an unreadable one all leave the item as it is, so one
      // bad record does not spoil the list.
      if (!meta.ok() || !*meta) continue;
      auto parsed = core::json::parse(**meta);
      if (!parsed.ok() || !parsed->is_object()) continue;
      if (auto t = parsed->find("title"); t != parsed->end() && t->is_string()) item.title = t->get<std::string>();
      if (auto s = parsed->find("source_url"); s != parsed->end() && s->is_string())
        item.source_url = s->get<std::string>();
    }
    // Each sort key is computed once, before its item is moved, instead of in every comparison.
    // Untitled items sort by hash among the lower-cased titles, and equal keys keep their earlier
    // order.
    std::vector<std::pair<std::string, Item>> keyed;
    keyed.reserve(items.size());
    for (auto& item : items) {
      std::string key = core::lower_case(item.title.empty() ? item.hash : item.title);
      keyed.emplace_back(std::move(key), std::move(item));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    items.clear();
    for (auto& [key, item] : keyed) items.push_back(std::move(item));
  }
  Value list = Value::array();
  for (const auto& item : items)
    list.push_back({{"hash", item.hash}, {"sizeKb", item.size_kb}, {"sourceUrl", item.source_url}, {"title", item.title}});
  return {{"items", std::move(list)}};
}

// `hash` goes straight into a file name, so the caller must have validated it; the delete route
// does so with is_url_pdf_hash.
core::Result<void, std::string> delete_url_pdf_task(const AppState& state, const std::string& hash) {
  const fs::path file = library::pdf_cache_dir(state.libraries_dir) / ("url_" + hash + ".pdf");
  // remove() reports no error for a file that is not there.
  std::error_code ec;
  fs::remove(file, ec);
  // Returning here keeps the records while the file still exists, so the PDF keeps its title in
  // the list and the delete can be repeated.
  if (ec) return Err{"Failed to delete PDF file: " + ec.message()};
  auto client = embedder_sdk::embedder_connect(pdf_records_config(state));
  // Removing the records is best effort. The list is built from files, so a record left behind
  // does not bring the PDF back.
  if (!client.ok()) return {};
  (void)embedder_sdk::embedder_kvs_delete(*client, std::nullopt, "pdf:md:" + hash);
  (void)embedder_sdk::embedder_kvs_delete(*client, std::nullopt, "pdf:meta:" + hash);
  return {};
}

void register_url_pdf_routes(RouterBuilder& routes, std::shared_ptr<const AppState> app) {
  // Each handler that needs the state captures the shared_ptr by value, which keeps AppState alive
  // as long as the route exists.
  routes.route(
      "POST", "/api/url-pdf/convert",
      [app](const RequestContext& ctx) {
        const Value& body = *ctx.json;
        std::string url;
        std::string title;
        // The body may be any JSON value. An array, a missing url or a url of the wrong type all
        // leave `url` empty and end in the 400 below, while a title that is not a string is
        // ignored.
        if (body.is_object()) {
          if (auto u = body.find("url"); u != body.end() && u->is_string()) url = u->get<std::string>();
          if (auto t = body.find("title"); t != body.end() && t->is_string()) title = t->get<std::string>();
        }
        if (url.empty()) return json_answer(400, {{"error", "URL is required."}});
        auto converted = convert_url_pdf_task(*app, url, title);
        if (!converted.ok()) return json_answer(500, {{"error", std::move(converted).error()}});
        return json_answer(200, *converted);
      },
      RouteOptions{BodyUse::Json, false, {}});
  routes.route("GET", "/api/url-pdfs", [app](const RequestContext&) { return json_answer(200, list_url_pdfs_task(*app)); });
  routes.route("POST", "/api/url-pdf/delete/{hash}", [app](const RequestContext& ctx) {
    const std::string hash(ctx.param("hash").value_or(""));
    // Only a URL PDF's own hash names a file here: a book's or page's shorter
    // hash would take the snapshot its PDF is rebuilt from.
    if (!is_url_pdf_hash(hash)) return json_answer(400, {{"error", "Failed to delete PDF file: invalid hash"}});
    auto deleted = delete_url_pdf_task(*app, hash);
    if (!deleted.ok()) return json_answer(500, {{"error", std::move(deleted).error()}});
    return json_answer(200, {{"success", true}});
  });
}

}  // namespace orvo::server
