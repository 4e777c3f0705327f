/*
 * Turns an embedder error into text in two forms: a sentence with a fixed prefix per kind, and the
 * kind's name around its quoted content. Both switch on the kind to choose the payload, the IO
 * error for IoError and the text otherwise.
 */
#include "embedder_sdk/embedder_error.hpp"

#include "core/text/utf8.hpp"

namespace orvo::embedder_sdk {

std::string EmbedderError::to_string() const {
  switch (kind) {
    case Kind::OrvoEmbedderUnavailable: return "orvo_embedder not available: " + text;
    case Kind::HealthCheckFailed: return "Health check failed: " + text;
    case Kind::EmbeddingFailed: return "Embedding generation failed: " + text;
    case Kind::ConfigError: return "Configuration error: " + text;
    case Kind::IoError: return "IO error: " + io.to_string();
  }
  // Reached only when kind holds a value outside the enumerators, since each case returns.
  return text;
}

std::string EmbedderError::debug_string() const {
  switch (kind) {
    case Kind::OrvoEmbedderUnavailable: return "OrvoEmbedderUnavailable(" + core::quote_debug(text) + ")";
    case Kind::HealthCheckFailed: return "HealthCheckFailed(" + core::quote_debug(text) + ")";
    case Kind::EmbeddingFailed: return "EmbeddingFailed(" + core::quote_debug(text) + ")";
    case Kind::ConfigError: return "ConfigError(" + core::quote_debug(text) + ")";
    case Kind::IoError: return "IoError(" + core::quote_debug(io.to_string()) + ")";
  }
  return text;
}

}  // namespace orvo::embedder_sdk
