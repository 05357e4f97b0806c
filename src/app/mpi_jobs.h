#pragma once

// Hands independent jobs of one run to the ranks of an MPI job (built only with
// KORVANE_MPI). Rank 0 holds the jobs and hands them out one at a time to every
// rank that has a free slot, itself included, in the order given; each result
// comes back to rank 0. Waiting ranks sleep between polls instead of spinning, so
// they leave the cores to the ranks that work.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// What a rank counts of its messages, for the cost figures of a run.
struct MessageStats {
  std::uint64_t bytesReceived = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t jobs = 0;        // jobs this rank ran
  double transferSeconds = 0.0;  // inside the calls that move bytes
  double encodeSeconds = 0.0;    // turning jobs and results into bytes and back
  double waitSeconds = 0.0;      // a rank other than 0: no job to run
  double workSeconds = 0.0;      // summed over the jobs this rank ran
};

// This process's place in MPI_COMM_WORLD and, on rank 0, what it knows of the
// other ranks. Create it after MPI_Init.
struct MpiWorld {
  int rank = 0;
  int size = 1;
  MessageStats stats;
  // Rank 0 only, per rank (index 0 unused): its threads once it said hello (-1
  // before), and how many of the jobs handed to it have not come back.
  std::vector<int> slots;
  std::vector<int> busy;
};

MpiWorld joinMpiWorld();

// The jobs of one stage, held by rank 0.
struct JobQueue {
  std::vector<std::size_t> order;                  // the jobs, in hand-out order
  std::function<std::string(std::size_t)> encode;  // a job as bytes for another rank
  // Runs a job on rank 0 (on a thread of its own) with `threads` threads.
  std::function<void(std::size_t job, int threads)> runHere;
  std::function<void(std::size_t, std::string_view)> accept;  // the bytes of a job's result
  int threadsHere = 1;  // rank 0's threads for its own jobs; 0: hand out only
  // The most jobs one rank runs at once; a rank with T threads runs at most T jobs
  // at once and splits its T threads evenly over that many.
  int perRank = 1;
};

// Rank 0: runs every job of `queue` once, on rank 0's slots and those of the
// other ranks, and returns when every result is in. encode and accept are called
// on the calling thread, runHere on threads of its own. Throws Error with the
// message of the first job that failed, on any rank; the jobs already running
// elsewhere then still finish (endJobs waits for them).
void runJobs(MpiWorld& world, const JobQueue& queue);

// Rank 0, once per run, after its last runJobs or after any failure: waits until
// every other rank said hello and returned its jobs, then tells each to end with
// `status`.
void endJobs(MpiWorld& world, int status);

// Every rank but 0: says hello with its `threads` (at least 1), runs each job rank
// 0 hands out with `work` (job bytes and its threads to result bytes; a failure is
// an exception, its message goes to rank 0), until rank 0 ends the run. Returns
// the status rank 0 sent.
int serveJobs(MpiWorld& world,
              const std::function<std::string(std::string_view job, int threads)>& work,
              int threads);

// Inside a catch block: the text that main prints after "korvane: " for the
// exception in flight (the message of an Error, "out of memory", or "internal
// error: " and the message of any other exception).
std::string describeFailure();

// One line of the rank's cost figures, for standard error.
std::string describeStats(const MpiWorld& world);

}  // namespace korvane
