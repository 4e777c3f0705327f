// The documentation tool stand-in's work: small static sites of Markdown
// pages, so the server's docs.* jobs run end to end offline.
//
// A site is a folder of Markdown pages; building it writes
// <site>/build/index.html, one entry per page found below the site (hidden
// folders and the build and publish output skipped, links out of the site not
// followed), each with its title (the first "# " heading, else the file name).
// Pages are listed, not rendered.
//
// Every step tells what it did in one line on `out`. Runs on the caller's
// thread; two builds of one site at once may interleave their output files.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace orvo::peers {

struct DocsPage {
  std::string relative;  // "guides/intro.md"
  std::string title;
};

// The Markdown pages below `site`, in path order.
core::Result<std::vector<DocsPage>, std::string> find_docs_pages(const std::filesystem::path& site);

// The index page of those pages, every text HTML-escaped, filled into
// `page_template` at {{title}} and {{body}} (the built-in one when either is
// missing).
std::string docs_index_html(const std::string& site_title, const std::vector<DocsPage>& pages,
                            std::string_view page_template);

// Writes <site>/build/index.html; the index's path.
core::Result<std::filesystem::path, std::string> build_docs_site(const std::filesystem::path& site, std::ostream& out);

// A new site `name` at `path` with one intro page, then built. A folder that
// is there and not empty is refused unless `force`.
core::Result<void, std::string> new_docs_site(const std::string& name, const std::filesystem::path& path, bool force,
                                              std::ostream& out);

// The page template kept at <site>/template.html; `reset` (and update)
// replace one that is there, install alone keeps it.
core::Result<void, std::string> install_docs_template(const std::filesystem::path& site, bool replace,
                                                      std::ostream& out);

// Builds the site and copies its build to <site>/<target>/<name>, the only
// place a publish can go on a machine without a network.
core::Result<void, std::string> publish_docs_site(const std::filesystem::path& site, const std::string& name,
                                                  const std::string& target, std::ostream& out);

}  // namespace orvo::peers
