/*
 * Tests the print limits first on their own, with threads held at known points, and then through
 * html_to_pdf and the process-wide browser slots. The tests wait until the waiting counters show
 * that the other threads have arrived, and only then release what holds them, so the outcome does
 * not rest on lucky timing.
 */
#include "library/pdf/print_limits.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "library/pdf/page_pdf.hpp"
#include "library/pdf/pdf_test_support.hpp"

namespace orvo::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls about once a millisecond, up to 10000 times, so a condition that stays false fails after
// ten seconds or more instead of hanging.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 10000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  return pred();
}

TEST(MaxBrowsersSetting, WholeNumbersFromOneElseTheDefault) {
  struct Case {
    const char* value;
    std::size_t expected;
  } cases[] = {{nullptr, 2}, {"", 2}, {"1", 1}, {"6", 6}, {"0", 2}, {"-1", 2}, {"3x", 2}, {" 3", 2}, {"many", 2}};
  for (const auto& c : cases) EXPECT_EQ(max_browsers_setting(c.value), c.expected) << (c.value ? c.value : "unset");
}

TEST(BrowserSlots, WaitersQueueUpToTheLimitAndThenAreRefused) {
  // One slot and one place in the queue: the first caller prints, the second waits and the third
  // is refused.
  BrowserSlots slots(1, 1);
  std::optional<BrowserSlots::Slot> held;
  {
    auto first = slots.acquire();
    ASSERT_TRUE(first.ok());
    // Moving the slot out leaves the one in first without an owner, so the end of this block gives
    // nothing back.
    held.emplace(std::move(first).value());
  }
  std::atomic<bool> second_got_one{false};
  std::thread second([&] {
    auto slot = slots.acquire();
    second_got_one = slot.ok();
  });
  // Needed before the next acquire: with the queue still empty, this thread would itself wait for
  // the slot it is holding.
  ASSERT_TRUE(eventually([&] { return slots.waiting() == 1; }));
  auto refused = slots.acquire();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Too many PDF prints at once: 1 printing and 1 waiting; try again later");
  EXPECT_FALSE(second_got_one.load());
  held.reset();
  second.join();
  EXPECT_TRUE(second_got_one.load());
  // The second thread's slot ended with its lambda, so after the join both counts are back to
  // zero.
  EXPECT_EQ(slots.alive(), 0u);
  EXPECT_EQ(slots.waiting(), 0u);
}

TEST(SingleFlight, ConcurrentCallersOfOneKeyShareOneRun) {
  SingleFlight<int> flights;
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  auto work = [&] {
    ++runs;
    while (!release) std::this_thread::sleep_for(1ms);
    return 42;
  };
  std::vector<int> answers(5, 0);
  std::vector<std::thread> callers;
  callers.emplace_back([&] { answers[0] = flights.run("book-a", work); });
  // The first caller must be inside the run before the others start, so that it leads and they can
  // only join.
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  for (int i = 1; i < 5; ++i) callers.emplace_back([&, i] { answers[i] = flights.run("book-a", work); });
  // Releasing before all four wait could let a late caller start a second run.
  ASSERT_TRUE(eventually([&] { return flights.waiting() == 4; }));
  // Another key is not held up by the first.
  EXPECT_EQ(flights.run("book-b", [] { return 7; }), 7);
  release = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(answers, std::vector<int>(5, 42));
  // Once it is over the next call runs again.
  EXPECT_EQ(flights.run("book-a", [] { return 1; }), 1);
}

TEST(SingleFlight, AThrowingRunReachesEveryWaiter) {
  SingleFlight<int> flights;
  std::atomic<bool> release{false}, started{false};
  std::atomic<int> threw{0};
  auto work = [&]() -> int {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
    throw std::runtime_error("printer on fire");
  };
  std::vector<std::thread> callers;
  auto call = [&] {
    try {
      flights.run("k", work);
    } catch (const std::runtime_error&) {
      ++threw;
    }
  };
  callers.emplace_back(call);
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  callers.emplace_back(call);
  callers.emplace_back(call);
  ASSERT_TRUE(eventually([&] { return flights.waiting() == 2; }));
  release = true;
  for (auto& t : callers) t.join();
  // Three throws: the caller that ran the work and the two that waited for it.
  EXPECT_EQ(threw.load(), 3);
}

// Every browser slot of the process, held by the test until it lets go.
struct HeldSlots {
  HeldSlots() {
    // Reads the same setting as browser_slots(), so it takes exactly as many slots as exist. It
    // must start with all of them free, or acquire would wait.
    const std::size_t limit = max_browsers_setting(std::getenv("ORVO_BOOKS_MAX_BROWSERS"));
    for (std::size_t i = 0; i < limit; ++i) {
      auto slot = browser_slots().acquire();
      if (slot.ok()) slots.push_back(std::move(slot).value());
    }
  }
  std::vector<BrowserSlots::Slot> slots;
};

// The print path goes through the process's browser slots: with every slot
// taken, a print waits for one and starts no browser of its own.
TEST(PrintCap, APrintWaitsForABrowserSlot) {
  const fs::path dir = make_test_dir("print-cap");
  const std::uint64_t before = browsers_launched();
  auto held = std::make_optional<HeldSlots>();
  ASSERT_EQ(browser_slots().alive(), held->slots.size());
  // The result is ignored, as only the wait for a slot and the launch count matter here.
  std::thread print([&] { (void)html_to_pdf("<html><body>capped</body></html>", dir / "capped.pdf"); });
  EXPECT_TRUE(eventually([] { return browser_slots().waiting() == 1; }));
  // Read while the print is still queued; once the slots are released it is free to start a
  // browser.
  EXPECT_EQ(browsers_launched(), before);
  held.reset();
  print.join();
  EXPECT_EQ(browser_slots().waiting(), 0u);
  EXPECT_EQ(browser_slots().alive(), 0u);
  fs::remove_all(dir);
}

// Callers of one path while its print is under way share it: the first
// holds the print (kept waiting for a browser slot until all four are in),
// the other three wait for it, and one browser prints for all.
TEST(PrintOnce, ConcurrentPrintsOfOnePathLaunchOneBrowser) {
  if (!locate_chrome().ok()) GTEST_SKIP() << "no browser installed";
  const fs::path dir = make_test_dir("print-once");
  const fs::path out = dir / "book_x_0123456789abcdef.pdf";
  const std::uint64_t before = browsers_launched();
  constexpr int kCallers = 4;
  auto held = std::make_optional<HeldSlots>();
  std::atomic<int> succeeded{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      if (html_to_pdf("<html><body>one print</body></html>", out).ok()) ++succeeded;
    });
  }
  // One caller leads and waits for a slot, and three wait for its print: all four are in before
  // any browser can start.
  EXPECT_TRUE(eventually([] { return browser_slots().waiting() == 1 && prints_waiting_for_same_path() == 3; }));
  held.reset();
  for (auto& t : callers) t.join();
  EXPECT_EQ(succeeded.load(), kCallers);
  // The counter covers the whole process, so only the difference belongs to this test.
  EXPECT_EQ(browsers_launched() - before, 1u);
  EXPECT_TRUE(fs::exists(out));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvo::library
