#include "library/ops/book_state.hpp"

#include "core/json/json.hpp"
#include "core/text/utf8.hpp"

namespace orvo::library::ops {

std::string book_state_key(const ExportedBook& book) { return std::string(kBookStateKeyPrefix) + book.title; }

std::string book_state_namespace(const ExportedBook& book, std::string_view library) {
  return book.namespace_ ? *book.namespace_ : std::string(library);
}

std::string book_state_value(const ExportedBook& book, std::string_view library, const std::filesystem::path& dir,
                             std::string_view content_hash) {
  // Value keeps members in byte order, which is the record's key order.
  core::json::Value value = core::json::Value::object();
  value["content_hash"] = core::utf8_lossy(content_hash);
  value["export_path"] = core::utf8_lossy(dir.string());
  value["image_count"] = static_cast<std::uint64_t>(book.images.size());
  value["name"] = core::utf8_lossy(book.title);
  value["namespace"] = core::utf8_lossy(book_state_namespace(book, library));
  value["page_count"] = static_cast<std::uint64_t>(book.pages.size());
  return core::json::dump(value);
}

bool read_book_state(std::string_view text, PersistedBookStates& states) {
  auto parsed = core::json::parse(text);
  if (!parsed.ok() || !parsed->is_object()) return false;
  const auto& v = *parsed;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::string name = text_of("name").value_or("");
  PersistedBookState state;
  state.content_hash = text_of("content_hash").value_or("");
  if (name.empty() || state.content_hash.empty()) return false;
  state.namespace_ = text_of("namespace").value_or("default");
  if (auto it = v.find("page_count"); it != v.end()) {
    if (it->is_number_unsigned()) {
      state.page_count = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      state.page_count = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  states[name] = std::move(state);
  return true;
}

}  // namespace orvo::library::ops
