// KeptAnswers: serialised answers made from state in memory (the book list,
// the library names, kept page lists), each kept with the version of that
// state it was made from, so that the same request at the same version is
// answered from memory on a listener's thread instead of on the pool.
//
// An answer is made on the pool and kept under the version read before it
// was made: one made while the state changed is kept under the older
// version, which no later lookup asks for. A change of version drops every
// answer kept under an older one.
//
// Thread safety: any thread may call any member. Lookups share a reader
// lock held for a hash lookup and a pointer copy; nothing blocking runs
// under it, so I/O threads may look up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvo::server {

template <class Answer>
class KeptAnswers {
 public:
  // The answer kept for `key` at `version`, else null.
  std::shared_ptr<const Answer> find(const std::string& key, std::uint64_t version) const {
    std::shared_lock lock(mu_);
    if (version != version_) return nullptr;
    auto it = answers_.find(key);
    return it == answers_.end() ? nullptr : it->second;
  }

  void keep(std::string key, std::uint64_t version, std::shared_ptr<const Answer> answer) {
    std::unique_lock lock(mu_);
    if (version < version_) return;
    // Requests differ by their parameters: a client asking for many names
    // must not grow this without bound.
    if (version > version_ || answers_.size() >= kMaxAnswers) answers_.clear();
    version_ = version;
    answers_.insert_or_assign(std::move(key), std::move(answer));
  }

 private:
  static constexpr std::size_t kMaxAnswers = 1024;

  mutable std::shared_mutex mu_;
  std::uint64_t version_ = 0;
  std::unordered_map<std::string, std::shared_ptr<const Answer>> answers_;
};

}  // namespace orvo::server
