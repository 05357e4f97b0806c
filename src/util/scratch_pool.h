#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace korvane {

// Scratch buffers shared by the tasks of a parallel loop, so that each thread
// allocates its buffers once instead of once per task.
template <typename Scratch>
class ScratchPool {
 public:
  // A free scratch, or a new one made by make() (a callable returning
  // std::unique_ptr<Scratch>) when none is free. Safe to call from any thread.
  template <typename Make>
  std::unique_ptr<Scratch> acquire(Make make) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<Scratch> s = std::move(free_.back());
        free_.pop_back();
        return s;
      }
    }
    return make();
  }

  // Gives a scratch back for the next task. Only a scratch in the state acquire
  // hands out may come back; one left dirty by an exception is to be dropped.
  void release(std::unique_ptr<Scratch> s) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(s));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Scratch>> free_;
};

}  // namespace korvane
