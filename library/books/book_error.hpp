// BookError and LibError: the errors of book files and of PDF output.
//
// BookError is what loading an exported book and exporting a book report;
// LibError is what the PDF operations report. Each kind has a fixed display
// text, most of them a prefix followed by the carried value, which callers
// put into their own messages. Plain values: any thread may create, move or
// read them.
#pragma once

#include <filesystem>
#include <string>

#include "core/fs/atomic_write.hpp"
#include "library/doctree/doctree.hpp"

namespace orvo::library {

struct BookError {
  enum class Kind {
    Io,                  // io
    TomlParse,           // text: the TOML reader's description
    Json,                // text: the JSON reader's or writer's description
    BookFileNotFound,    // text: the path, shown lossily
    CollectionNotFound,  // text
    PageNotFound,        // text: page, second: collection
    ExportDirectory,     // text
    DocTree,             // doctree
    NotInitialized,      // nothing
    InvalidConfig,       // text
  };
  Kind kind = Kind::Io;
  core::IoError io;
  std::string text;
  std::string second;
  DocTreeError doctree;

  static BookError from_io(core::IoError e);
  static BookError toml_parse(std::string t) { return make(Kind::TomlParse, std::move(t)); }
  static BookError json(std::string t) { return make(Kind::Json, std::move(t)); }
  static BookError book_file_not_found(const std::filesystem::path& p);
  static BookError collection_not_found(std::string t) { return make(Kind::CollectionNotFound, std::move(t)); }
  static BookError page_not_found(std::string page, std::string collection);
  static BookError export_directory(std::string t) { return make(Kind::ExportDirectory, std::move(t)); }
  static BookError from_doctree(DocTreeError e);
  static BookError not_initialized() { return make(Kind::NotInitialized, {}); }
  static BookError invalid_config(std::string t) { return make(Kind::InvalidConfig, std::move(t)); }

  // "IO error: {}", "Page '{}' not found in collection '{}'", ...
  std::string to_string() const;

 private:
  static BookError make(Kind k, std::string t) {
    BookError e;
    e.kind = k;
    e.text = std::move(t);
    return e;
  }
};

struct LibError {
  enum class Kind {
    ReadFile,             // io
    TomlConfig,           // text
    SlideSourceNotFound,  // text
    CollectionNotFound,   // text
    InvalidConfig,        // text
    PdfGeneration,        // text
    DocTree,              // text
    GitClone,             // text
    ChromeNotAvailable,   // text
    Multiple,             // nothing shown
  };
  Kind kind = Kind::PdfGeneration;
  core::IoError io;
  std::string text;

  static LibError read_file(core::IoError e) {
    LibError l;
    l.kind = Kind::ReadFile;
    l.io = std::move(e);
    return l;
  }
  static LibError make(Kind k, std::string t = {}) {
    LibError l;
    l.kind = k;
    l.text = std::move(t);
    return l;
  }

  // "Failed to read file: {}", "PDF generation failed: {}", ...
  std::string to_string() const;
};

}  // namespace orvo::library
