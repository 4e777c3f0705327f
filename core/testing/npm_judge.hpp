// An npm package that judges our output (a schema validator, an SDK client),
// pinned: its package.json names exact versions and its package-lock.json is
// committed beside it, so every run judges with the same code. Installed with
// `npm ci` into a build-tree folder of its own and reused while the committed
// lockfile is unchanged.
//
// Header only, for tests. Thread safety: test processes that install the same
// judge at once take turns on a lock file in the target folder.
#pragma once

#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/base/result.hpp"
#include "core/fs/atomic_write.hpp"
#include "core/fs/unique_fd.hpp"
#include "core/process/run.hpp"
#include "core/testing/hermetic.hpp"

namespace orvo::core::testing {

// `manifest` holds package.json and package-lock.json; the judge is installed
// into `into` (its node_modules is `into`/node_modules). The folder to give
// node, or why npm could not install it.
inline Result<std::filesystem::path, std::string> install_npm_judge(
    const std::filesystem::path& manifest, const std::filesystem::path& into,
    std::chrono::seconds timeout = std::chrono::seconds(240)) {
  namespace fs = std::filesystem;
  auto lock_text = read_file(manifest / "package-lock.json");
  auto package_text = read_file(manifest / "package.json");
  if (!lock_text.ok() || !package_text.ok()) return Err{"no pinned judge in " + manifest.string()};

  std::error_code ec;
  fs::create_directories(into, ec);
  UniqueFd lock(::open((into / ".install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) return Err{"cannot lock " + into.string()};

  // Written last, so a half-done install is never taken for a finished one.
  const fs::path stamp = into / ".installed-lock.json";
  auto installed = read_file(stamp);
  if (installed.ok() && *installed == *lock_text && fs::exists(into / "node_modules", ec)) return into;

  fs::remove(stamp, ec);
  fs::remove_all(into / "node_modules", ec);
  if (!write_file_atomic(into / "package.json", *package_text).ok() ||
      !write_file_atomic(into / "package-lock.json", *lock_text).ok())
    return Err{"cannot write the manifest into " + into.string()};
  ProcessOptions options = hermetic();
  options.timeout = timeout;
  // A judge is data and plain scripts: none of its install scripts runs.
  auto run = run_process({"npm", "ci", "--prefix", into.string(), "--no-audit", "--no-fund", "--ignore-scripts",
                          "--loglevel=error"},
                         options);
  if (!run.ok()) return Err{"npm ci: " + run.error().to_string()};
  if (!run->success()) return Err{"npm ci failed: " + run->err};
  if (!write_file_atomic(stamp, *lock_text).ok()) return Err{"cannot write " + stamp.string()};
  return into;
}

}  // namespace orvo::core::testing
