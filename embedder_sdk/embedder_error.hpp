// EmbedderError: the error of the embedder client handle, one kind per
// failure class with its fixed display prefix.
//
// A plain value; any thread may use it.
#pragma once

#include <string>

#include "core/fs/atomic_write.hpp"

namespace orvo::embedder_sdk {

struct EmbedderError {
  enum class Kind { OrvoEmbedderUnavailable, HealthCheckFailed, EmbeddingFailed, ConfigError, IoError };
  Kind kind = Kind::OrvoEmbedderUnavailable;
  std::string text;   // every kind but IoError
  core::IoError io;   // IoError only

  static EmbedderError unavailable(std::string t) { return {Kind::OrvoEmbedderUnavailable, std::move(t), {}}; }
  static EmbedderError health_check_failed(std::string t) { return {Kind::HealthCheckFailed, std::move(t), {}}; }
  static EmbedderError embedding_failed(std::string t) { return {Kind::EmbeddingFailed, std::move(t), {}}; }
  static EmbedderError config_error(std::string t) { return {Kind::ConfigError, std::move(t), {}}; }
  static EmbedderError io_error(core::IoError e) { return {Kind::IoError, {}, std::move(e)}; }

  // "orvo_embedder not available: {}", "Health check failed: {}", ...
  std::string to_string() const;
  // The kind's name and its content: OrvoEmbedderUnavailable("...").
  std::string debug_string() const;
};

}  // namespace orvo::embedder_sdk
