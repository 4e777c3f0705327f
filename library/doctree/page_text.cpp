#include "library/doctree/page_text.hpp"

#include "core/text/utf8.hpp"
#include "library/doctree/text.hpp"

namespace orvo::library {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Matches of "(!?)\[([^\]]*)\]\(([^)]+)\)" in one line, left to right, not
// overlapping. Candidates are skipped in groups: every "[" before the first
// "]" shares that "]", so when it fails they all fail. That keeps the scan
// linear however many brackets a line holds.
template <class F>
void for_each_link_match(std::string_view line, F&& emit) {
  std::size_t p = 0;
  while (true) {
    const std::size_t open = line.find('[', p);
    if (open == std::string_view::npos) return;
    const std::size_t close = line.find(']', open + 1);
    if (close == std::string_view::npos) return;
    if (close + 1 < line.size() && line[close + 1] == '(') {
      const std::size_t end = line.find(')', close + 2);
      if (end == std::string_view::npos) return;
      if (end > close + 2) {
        const bool bang = open > p && line[open - 1] == '!';
        const std::size_t start = bang ? open - 1 : open;
        emit(start, end + 1, bang, line.substr(open + 1, close - open - 1),
             line.substr(close + 2, end - close - 2));
        p = end + 1;
        continue;
      }
    }
    p = close + 1;
  }
}

// The last path component of a page part, with empty and "." components
// ignored; empty when there is none or it is "..".
std::string_view last_component(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view part = path.substr(begin, end - begin);
    if (!part.empty() && part != ".") return part == ".." ? std::string_view{} : part;
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  return {};
}

bool begins_with_space(std::string_view s, std::size_t& after) {
  if (s.empty()) return false;
  std::size_t next = 0;
  if (!is_unicode_space(core::decode_utf8_at(s, next))) return false;
  after = next;
  return true;
}

}  // namespace

LinkClass classify_link(std::string_view target, bool is_image, std::string_view collection) {
  LinkClass out;
  // Dispatch on the first byte: most targets are internal and start with
  // none of 'h', 'm', 'f' or '#', so they pass with one comparison.
  bool external = false;
  switch (target.empty() ? '\0' : target.front()) {
    case 'h': external = starts_with(target, "http://") || starts_with(target, "https://"); break;
    case 'm': external = starts_with(target, "mailto:"); break;
    case 'f': external = starts_with(target, "ftp://"); break;
    case '#': out.link_kind = LinkKind::Anchor; return out;
    default: break;
  }
  if (external) {
    out.link_kind = LinkKind::External;
    return out;
  }
  out.link_kind = LinkKind::Internal;
  const std::string_view path_part = target.substr(0, target.find('#'));
  const std::size_t colon = path_part.find(':');
  if (colon != std::string_view::npos) {
    // Pages name the same few collections over and over.
    thread_local std::string last_in, last_out;
    const auto prefix = path_part.substr(0, colon);
    if (prefix != last_in) {
      last_in.assign(prefix);
      last_out = name_fix(prefix);
    }
    out.collection = last_out;
    out.page = std::string(path_part.substr(colon + 1));
  } else {
    out.collection = std::string(collection);
    out.page = std::string(path_part);
  }
  if (is_image) {
    out.target_kind = TargetKind::Image;
    return out;
  }
  const auto name = last_component(out.page);
  const auto ext = file_extension(name);
  if (name.empty() || !ext.has) {
    out.target_kind = TargetKind::Page;
  } else if (is_image_extension(ext.text)) {
    out.target_kind = TargetKind::Image;
  } else if (equals_ascii_lower(ext.text, "md") || equals_ascii_lower(ext.text, "mdx")) {
    out.target_kind = TargetKind::Page;
  } else {
    out.target_kind = TargetKind::File;
  }
  return out;
}

std::vector<Link> extract_links(std::string_view text, std::string_view collection) {
  std::vector<Link> links;
  std::size_t expected = 0;
  for (std::size_t p = text.find("]("); p != std::string_view::npos; p = text.find("](", p + 2)) ++expected;
  links.reserve(expected);
  std::uint64_t line_no = 0;
  // Most lines hold no "[": one search over the text finds the next line
  // worth matching, and the split ends after the last one.
  std::size_t next_open = text.find('[');
  for_each_line(text, [&](std::string_view line) {
    ++line_no;
    if (next_open == std::string_view::npos) return false;
    const std::size_t line_end = static_cast<std::size_t>(line.data() - text.data()) + line.size();
    if (next_open >= line_end) return true;
    next_open = text.find('[', line_end);
    for_each_link_match(line, [&](std::size_t start, std::size_t end, bool bang, std::string_view label,
                                  std::string_view target) {
      auto cls = classify_link(target, bang, collection);
      Link& link = links.emplace_back();
      link.raw = std::string(line.substr(start, end - start));
      link.text = std::string(label);
      link.target = std::string(target);
      link.collection = std::move(cls.collection);
      link.page = std::move(cls.page);
      link.line = line_no;
      link.column = start;
      link.target_kind = cls.target_kind;
      link.link_kind = cls.link_kind;
    });
    return true;
  });
  return links;
}

std::optional<std::string> extract_title(std::string_view text) {
  std::optional<std::string> title;
  for_each_line(text, [&](std::string_view raw) {
    const auto line = trim_unicode(raw);
    if (line.empty() || line.front() != '#') return true;
    std::size_t after = 0;
    const auto rest = line.substr(1);
    if (!begins_with_space(rest, after)) return true;
    // The line is trimmed, so something other than blanks follows them.
    title = std::string(trim_unicode(rest.substr(after)));
    return false;
  });
  return title;
}

std::optional<std::string> extract_summary(std::string_view text) {
  bool in_heading = false;
  int collected = 0;
  std::string summary;
  for_each_line(text, [&](std::string_view raw) {
    const auto line = trim_unicode(raw);
    if (!in_heading) {
      in_heading = !line.empty() && line.front() == '#';
      return true;
    }
    if (line.empty()) return collected == 0;
    if (line.front() == '#') return false;
    if (collected > 0) summary.push_back(' ');
    summary.append(line);
    return ++collected < 3;
  });
  if (collected == 0) return std::nullopt;
  return summary;
}

void fill_page_from_text(Page& page, std::string_view text) {
  page.links = extract_links(text, page.collection);
  page.title = extract_title(text);
  page.summary = extract_summary(text);
}

}  // namespace orvo::library
