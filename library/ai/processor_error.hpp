// ProcessorError: the error value of AI page processing (and of reading
// book.toml), one kind per failure class with its fixed display prefix.
#pragma once

#include <string>
#include <string_view>

namespace orvo::library {

// The text of the error a run ends with when the server is stopping.
inline constexpr std::string_view kStoppedText = "stopped: the server is shutting down";

struct ProcessorError {
  enum class Kind {
    Io,
    TomlSerialize,
    TomlDeserialize,
    AiClient,
    Json,
    CollectionNotFound,
    DocumentNotFound,
    InvalidResponse,
    VectorStore,
  };
  Kind kind = Kind::Io;
  std::string text;  // the payload's own text

  static ProcessorError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static ProcessorError toml_serialize(std::string t) { return {Kind::TomlSerialize, std::move(t)}; }
  static ProcessorError toml_deserialize(std::string t) { return {Kind::TomlDeserialize, std::move(t)}; }
  static ProcessorError ai_client(std::string t) { return {Kind::AiClient, std::move(t)}; }
  static ProcessorError json(std::string t) { return {Kind::Json, std::move(t)}; }
  static ProcessorError collection_not_found(std::string t) { return {Kind::CollectionNotFound, std::move(t)}; }
  static ProcessorError document_not_found(std::string t) { return {Kind::DocumentNotFound, std::move(t)}; }
  static ProcessorError invalid_response(std::string t) { return {Kind::InvalidResponse, std::move(t)}; }
  static ProcessorError vector_store(std::string t) { return {Kind::VectorStore, std::move(t)}; }
  // An AI client error of kStoppedText: what was left undone is done on the
  // next run.
  static ProcessorError stopped() { return ai_client(std::string(kStoppedText)); }
  bool is_stopped() const { return kind == Kind::AiClient && text == kStoppedText; }

  std::string to_string() const {
    switch (kind) {
      case Kind::Io: return "IO error: " + text;
      case Kind::TomlSerialize: return "TOML serialization error: " + text;
      case Kind::TomlDeserialize: return "TOML deserialization error: " + text;
      case Kind::AiClient: return "AI client error: " + text;
      case Kind::Json: return "JSON parsing error: " + text;
      case Kind::CollectionNotFound: return "Collection not found: " + text;
      case Kind::DocumentNotFound: return "Document not found: " + text;
      case Kind::InvalidResponse: return "Invalid response from AI: " + text;
      case Kind::VectorStore: return "Vector store error: " + text;
    }
    return text;
  }
};

}  // namespace orvo::library
