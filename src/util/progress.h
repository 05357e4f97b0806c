#pragma once

// How far a long stage has come, for a display that lives elsewhere: the stage
// only counts its finished work, from any of its threads, and never prints.

#include <atomic>
#include <cstdint>

namespace korvane {

// Work units of one stage: `total` is set once at the start, `done` grows to it.
struct StageCounter {
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> done{0};
};

// Sets the total of `counter`, when there is one.
inline void startCounting(StageCounter* counter, std::uint64_t total) {
  if (counter) {
    counter->done.store(0, std::memory_order_relaxed);
    counter->total.store(total, std::memory_order_relaxed);
  }
}

// Adds finished units to `counter`, when there is one.
inline void count(StageCounter* counter, std::uint64_t units) {
  if (counter) counter->done.fetch_add(units, std::memory_order_relaxed);
}

}  // namespace korvane
