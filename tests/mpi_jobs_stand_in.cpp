// The job queue under mpirun with a stand-in for the clustering of a part, for
// mpi_test.cpp. Usage: mpi_jobs_stand_in MODE JOBS
//   ok            runs JOBS jobs twice (two stages); rank 0 checks every result
//                 and that each job ran once per stage, and prints "ok"
//   fail          job 5 fails with an Error wherever it runs
//   out-of-memory job 5 runs out of memory wherever it runs
//   early         rank 0 fails before handing out any job
//   crossing      every job and result is 8 MB, far above any eager limit, and
//                 rank 0 takes a while to encode each job: a rank's result is on
//                 its way while rank 0 sends it the next job
// Every rank exits with rank 0's status; rank 0 alone prints the failure.
#include <mpi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/mpi_jobs.h"
#include "util/error.h"

namespace {

using namespace korvane;

// Job 0 is large enough to go out in the rendezvous protocol; the others differ in size.
constexpr std::size_t kCrossingSize = std::size_t{8} << 20;

std::string jobBytes(std::size_t job, const std::string& mode) {
  std::size_t size = job == 0 ? (std::size_t{3} << 20) : 1000 + job * 7919 % 5000;
  if (mode == "crossing") size = kCrossingSize + job;
  return std::string(size, static_cast<char>('a' + job % 26));
}

std::string work(std::string_view bytes, const std::string& mode) {
  if (mode != "crossing") std::this_thread::sleep_for(std::chrono::milliseconds(3));
  if (bytes[0] == 'f') {  // job 5, the only 'f' among 20
    if (mode == "fail") throw Error("job 5 failed");
    if (mode == "out-of-memory") throw std::bad_alloc();
  }
  std::uint64_t sum = 1469598103934665603ull;
  for (unsigned char c : bytes) sum = (sum ^ c) * 1099511628211ull;
  std::string result = std::to_string(sum) + ":" + std::to_string(bytes.size());
  if (mode == "crossing") result.resize(kCrossingSize, '.');
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  MpiWorld world = joinMpiWorld();
  const std::string mode = argc > 1 ? argv[1] : "ok";
  const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20;
  int status = 0;
  if (world.rank != 0) {
    status = serveJobs(
        world, [&](std::string_view bytes, int) { return work(bytes, mode); }, 2);
  } else {
    try {
      if (mode == "early") throw Error("input.txt: cannot be read");
      for (int stage = 0; stage < 2; ++stage) {
        std::vector<int> runs(count, 0);
        std::vector<std::string> results(count);
        JobQueue queue;
        for (std::size_t j = 0; j < count; ++j) queue.order.push_back(count - 1 - j);
        queue.encode = [&](std::size_t j) {
          if (mode == "crossing") std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return jobBytes(j, mode);
        };
        queue.threadsHere = mode == "crossing" ? 0 : 2;
        queue.perRank = 2;
        queue.runHere = [&](std::size_t j, int) {
          results[j] = work(jobBytes(j, mode), mode);
          ++runs[j];
        };
        queue.accept = [&](std::size_t j, std::string_view bytes) {
          results[j] = bytes;
          ++runs[j];
        };
        runJobs(world, queue);
        for (std::size_t j = 0; j < count; ++j) {
          if (runs[j] != 1)
            throw Error("job " + std::to_string(j) + " ran " + std::to_string(runs[j]) + " times");
          if (results[j] != work(jobBytes(j, mode), mode))
            throw Error("job " + std::to_string(j) + " has a wrong result");
        }
      }
      std::cout << "ok" << std::endl;
    } catch (...) {
      std::cerr << "korvane: " << describeFailure() << std::endl;
      status = 1;
    }
    endJobs(world, status);
  }
  std::fprintf(stderr, "rank %d status %d\n", world.rank, status);
  MPI_Finalize();
  return status;
}
