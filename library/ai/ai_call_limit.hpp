// The one process-wide limit on pages in Q&A extraction at once, shared by
// every import, every lazy indexing and the background start, so that many
// runs together never ask the providers more than `--ai-concurrency` pages
// at a time (each run's own concurrency only bounds that run).
//
// Thread safety: every function may be called from any thread. A slot is
// held for the length of one page's extraction and given back by the
// destructor of AiCallSlot, on every path.
#pragma once

#include <cstddef>

namespace orvo::library {

// 20 until set; 0 acts as 1. Lowering it lets the slots in use run out.
void set_ai_concurrency(std::size_t limit);
std::size_t ai_concurrency_limit();
std::size_t ai_calls_in_use();

class AiCallSlot {
 public:
  // Blocks until a slot is free.
  AiCallSlot();
  ~AiCallSlot();
  AiCallSlot(const AiCallSlot&) = delete;
  AiCallSlot& operator=(const AiCallSlot&) = delete;
};

}  // namespace orvo::library
