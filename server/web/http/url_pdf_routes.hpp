// URL-to-PDF routes: POST /api/url-pdf/convert (fetch a Markdown URL and
// render it into the PDF cache), GET /api/url-pdfs (list those PDFs) and
// POST /api/url-pdf/delete/{hash}.
//
// The fetch goes through the provider HTTPS client: https only (plain http
// on loopback), a time-out, a 10 MiB body limit and no redirects followed.
// No state; each request runs on its own pool thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "server/app_state.hpp"
#include "server/router.hpp"

namespace orvo::server {

// A forge or GitHub page link turned into its raw-content address.
std::string raw_fetch_address(const std::string& url);
// The title of a document without a "# " line, from the URL's last segment.
std::string title_from_url(std::string_view url);
// The requested title, else the first "# " line, else title_from_url.
std::string url_pdf_title(const std::string& requested, std::string_view markdown, std::string_view url);

core::Result<core::json::Value, std::string> convert_url_pdf_task(const AppState& state, const std::string& url,
                                                                  const std::string& title);
core::json::Value list_url_pdfs_task(const AppState& state);
core::Result<void, std::string> delete_url_pdf_task(const AppState& state, const std::string& hash);

void register_url_pdf_routes(RouterBuilder& routes, std::shared_ptr<const AppState> app);

}  // namespace orvo::server
