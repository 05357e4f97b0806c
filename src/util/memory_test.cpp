#include "util/memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "util/parallel.h"

namespace korvane {
namespace {

TEST(Memory, ByteSizes) {
  const std::pair<double, const char*> cases[] = {
      {0, "0 bytes"},          {512, "512 bytes"}, {260014, "260.0 kB"},
      {134217728, "134.2 MB"}, {1.2e9, "1.2 GB"},  {5.76e10, "57.6 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(byteSize(bytes), text) << bytes;
}

// The first failure names the stage of the thread that failed, a worker of
// parallelFor included; later ones change nothing. In a child: the record is the
// process's.
TEST(Memory, OutOfMemoryNamesTheFailingThreadsStage) {
  EXPECT_EXIT(
      {
        if (outOfMemoryMessage() != "out of memory") std::_Exit(2);
        const StageScope outer("clustering");
        {
          const StageScope inner("clustering part 3");
          parallelFor(4, 4, [](std::size_t i) {
            if (i == 2) noteFailedAllocation(1200000000);
          });
        }
        if (std::string(currentStage()) != "clustering") std::_Exit(3);
        noteFailedAllocation(10);
        std::_Exit(
            outOfMemoryMessage() == "out of memory while clustering part 3 (1.2 GB requested)" ? 0
                                                                                               : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// 64 MB more than the process maps now as its address-space limit; exits 0 when
// the allowance is what that leaves and names RLIMIT_AS. Unused under
// AddressSanitizer, whose shadow memory leaves no room under such a limit.
[[noreturn, maybe_unused]] void allowanceUnderALimit() {
  std::ifstream status("/proc/self/status");
  std::string key;
  double kb = 0;
  while (status >> key && key != "VmSize:") {
  }
  status >> kb;
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = static_cast<rlim_t>(kb * 1024 + 64.0 * 1024 * 1024);
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  const MemoryAllowance a = memoryAllowance();
  if (a.source != "RLIMIT_AS") std::_Exit(3);
  std::_Exit(a.bytes > 32e6 && a.bytes < 80e6 ? 0 : 4);
}

TEST(Memory, AllowanceTakesTheAddressSpaceLimit) {
  const MemoryAllowance free = memoryAllowance();
  EXPECT_GT(free.bytes, 0.0);
  EXPECT_FALSE(free.source.empty());
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's shadow memory leaves no room under such a limit";
#else
  EXPECT_EXIT(allowanceUnderALimit(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace korvane
