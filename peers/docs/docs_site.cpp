#include "peers/docs/docs_site.hpp"

#include <algorithm>
#include <system_error>

#include "core/fs/atomic_write.hpp"
#include "library/doctree/dir_walk.hpp"

namespace orvo::peers {

namespace fs = std::filesystem;
using core::Err;

namespace {

constexpr const char* kTemplate =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>{{title}}</title></head>\n"
    "<body>{{body}}</body></html>\n";

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool is_markdown(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    if (name.size() < ext.size()) return false;
    return std::equal(ext.rbegin(), ext.rend(), name.rbegin(),
                      [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
  };
  return ends(".md") || ends(".markdown");
}

std::string page_title(const fs::path& file, std::string_view fallback) {
  auto text = core::read_file(file);
  if (text.ok()) {
    std::string_view rest = text.value();
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (line.starts_with("# ")) {
        line.remove_prefix(2);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (!line.empty()) return std::string(line);
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return std::string(fallback);
}

core::Result<fs::path, std::string> existing_dir(const fs::path& site) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(site, ec);
  if (ec || !fs::is_directory(canonical, ec)) return Err{"not a site folder: " + site.string()};
  return canonical;
}

core::Result<void, std::string> write(const fs::path& file, std::string_view text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return Err{"cannot create " + file.parent_path().string() + ": " + ec.message()};
  auto w = core::write_file_atomic(file, text);
  if (!w.ok()) return Err{"cannot write " + file.string() + ": " + w.error().to_string()};
  return {};
}

}  // namespace

core::Result<std::vector<DocsPage>, std::string> find_docs_pages(const fs::path& site) {
  ORVO_ASSIGN_OR_RETURN(const fs::path root, existing_dir(site));
  std::vector<DocsPage> pages;
  library::walk_directory(root.string(), {}, [&](const library::WalkEntry& e) {
    const std::string_view first = e.relative.substr(0, e.relative.find('/'));
    // Output folders and hidden ones hold no pages of the site.
    if (first == "build" || first == "publish" || first == "publish-dev" || first == "node_modules") return true;
    if (e.name.starts_with('.')) return true;
    if (e.relative.find("/.") != std::string_view::npos) return true;
    if (e.type == library::EntryType::Regular && is_markdown(e.name)) {
      pages.push_back({std::string(e.relative), page_title(fs::path(std::string(e.path)), e.name)});
    }
    return true;
  });
  return pages;
}

std::string docs_index_html(const std::string& site_title, const std::vector<DocsPage>& pages,
                            std::string_view page_template) {
  std::string body = "\n<h1>" + html_escape(site_title) + "</h1>\n<ul>\n";
  for (const auto& p : pages) {
    body += "<li><a href=\"../" + html_escape(p.relative) + "\">" + html_escape(p.title) + "</a> <code>" +
            html_escape(p.relative) + "</code></li>\n";
  }
  body += "</ul>\n";
  // A template without both places to fill is not used.
  std::string_view t = page_template;
  if (t.find("{{title}}") == std::string_view::npos || t.find("{{body}}") == std::string_view::npos) t = kTemplate;
  // Filled in one pass over the template, so a title that reads "{{body}}"
  // stays text.
  std::string html;
  for (std::size_t pos = 0; pos < t.size();) {
    if (t.compare(pos, 9, "{{title}}") == 0) {
      html += html_escape(site_title);
      pos += 9;
    } else if (t.compare(pos, 8, "{{body}}") == 0) {
      html += body;
      pos += 8;
    } else {
      html.push_back(t[pos++]);
    }
  }
  return html;
}

core::Result<fs::path, std::string> build_docs_site(const fs::path& site, std::ostream& out) {
  ORVO_ASSIGN_OR_RETURN(auto pages, find_docs_pages(site));
  ORVO_ASSIGN_OR_RETURN(const fs::path root, existing_dir(site));
  const fs::path index = root / "build" / "index.html";
  auto page_template = core::read_file(root / "template.html");
  ORVO_TRY(write(index, docs_index_html(root.filename().string(), pages,
                                        page_template.ok() ? page_template.value() : std::string(kTemplate))));
  out << "orvo_docs: built " << index.string() << " (" << pages.size() << " page" << (pages.size() == 1 ? "" : "s")
      << ")\n";
  return index;
}

core::Result<void, std::string> new_docs_site(const std::string& name, const fs::path& path, bool force,
                                              std::ostream& out) {
  if (path.empty()) return Err{std::string("the site path is empty")};
  std::error_code ec;
  if (fs::exists(path, ec) && !fs::is_empty(path, ec) && !force) {
    return Err{path.string() + " exists and is not empty (use --force)"};
  }
  ORVO_TRY(write(path / "docs" / "intro.md", "# " + name + "\n\nThe first page of " + name + ".\n"));
  out << "orvo_docs: created site " << name << " in " << path.string() << "\n";
  ORVO_TRY(build_docs_site(path, out));
  return {};
}

core::Result<void, std::string> install_docs_template(const fs::path& site, bool replace, std::ostream& out) {
  ORVO_ASSIGN_OR_RETURN(const fs::path root, existing_dir(site));
  const fs::path file = root / "template.html";
  std::error_code ec;
  if (fs::exists(file, ec) && !replace) {
    out << "orvo_docs: template already in " << file.string() << ", kept\n";
    return {};
  }
  ORVO_TRY(write(file, kTemplate));
  out << "orvo_docs: template written to " << file.string() << "\n";
  return {};
}

core::Result<void, std::string> publish_docs_site(const fs::path& site, const std::string& name,
                                                  const std::string& target, std::ostream& out) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Err{"not a publish name: " + name};
  }
  ORVO_ASSIGN_OR_RETURN(const fs::path index, build_docs_site(site, out));
  const fs::path dest = index.parent_path().parent_path() / target / name;
  std::error_code ec;
  fs::remove_all(dest, ec);
  fs::create_directories(dest, ec);
  if (!ec) fs::copy(index.parent_path(), dest, fs::copy_options::recursive, ec);
  if (ec) return Err{"cannot publish to " + dest.string() + ": " + ec.message()};
  out << "orvo_docs: published " << name << " to " << dest.string() << " (no remote on this machine)\n";
  return {};
}

}  // namespace orvo::peers
