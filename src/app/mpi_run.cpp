#include "app/mpi_run.h"

#include <fcntl.h>
#include <malloc.h>
#include <mpi.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <numeric>
#include <span>
#include <string>

#include "app/message.h"
#include "app/mpi_jobs.h"
#include "app/options.h"
#include "app/part_message.h"
#include "app/run.h"
#include "util/diagnostics.h"
#include "util/error.h"
#include "util/output_file.h"

namespace korvane {
namespace {

// The part settings travel with every part, so that every rank clusters with the
// settings of rank 0's run; only the thread count is each rank's own.
std::string encodeJob(const PartOptions& options, const PartInput& part) {
  return encodePartOptions(options) + encodePartInput(part);
}

std::string runJob(std::string_view bytes, int threads) {
  ByteReader reader(bytes);
  PartOptions options = decodePartOptions(reader);
  options.clustering.threads = threads;
  const PartInput part = decodePartInput(bytes.substr(reader.position));
  return encodePartClustering(clusterPart(part, options));
}

// Largest parts first, so that the last part to start is a small one; equal sizes
// in part order.
std::vector<std::size_t> handOutOrder(const Partition& partition) {
  std::vector<std::size_t> order(partition.parts.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return partition.parts[a].size() > partition.parts[b].size();
  });
  return order;
}

std::vector<PartClustering> clusterPartsOverRanks(MpiWorld& world, const Scene& scene,
                                                  const Partition& partition,
                                                  const PartOptions& options, int threads,
                                                  const PartDone& partDone,
                                                  std::span<PartCounters> counters) {
  const std::size_t parts = partition.parts.size();
  std::vector<PartClustering> results(parts);
  auto input = [&](std::size_t p) {
    return makePartInput(scene.cameras, scene.points, partition.parts[p], static_cast<int>(p),
                         options.clustering.budget.get());
  };
  JobQueue queue;
  queue.order = handOutOrder(partition);
  queue.encode = [&](std::size_t p) { return encodeJob(options, input(p)); };
  queue.runHere = [&](std::size_t p, int jobThreads) {
    PartOptions here = options;
    here.clustering.threads = jobThreads;
    results[p] = clusterPart(input(p), here, p < counters.size() ? &counters[p] : nullptr);
    partDone(p, results[p]);
  };
  queue.accept = [&](std::size_t p, std::string_view bytes) {
    results.at(p) = decodePartClustering(bytes);
    partDone(p, results[p]);
  };
  queue.threadsHere = threads;
  // As many parts side by side on each rank as an even split gives it, each with an
  // equal share of the rank's threads.
  const std::size_t ranks = static_cast<std::size_t>(world.size);
  queue.perRank = static_cast<int>(std::min<std::size_t>((parts + ranks - 1) / ranks, 1 << 20));
  runJobs(world, queue);
  return results;
}

// mpirun binds each rank to one core when it starts two or fewer, and then the
// threads of a rank share that core. Rank 0 says so (the others are launched alike).
void warnIfBoundTooTightly(const MpiWorld& world, int threads) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (world.size < 2 || sched_getaffinity(0, sizeof set, &set) != 0) return;
  const int cpus = CPU_COUNT(&set);
  if (threads <= cpus) return;
  printWarning(std::cerr, "rank 0 runs " + std::to_string(threads) + " threads on the " +
                              std::to_string(cpus) + (cpus == 1 ? " CPU" : " CPUs") +
                              " it is bound to; start mpirun with --bind-to none");
}

// Rank 0: main's run, with the parts handed out over the ranks. The other ranks
// serve parts until endJobs exactly when the command line asks for a run.
int lead(MpiWorld& world, int argc, char** argv, CommandLineRun run) {
  bool serving = false;
  bool parts = false;
  int threads = 1;
  try {
    const CommandLine commandLine = parseInputs(argc, argv);
    serving = commandLine.action == Action::Run;
    parts = serving && commandLine.options.partition > 0;
    threads = runThreads(commandLine.options);
  } catch (...) {
    // run reports it.
  }
  // Before the run starts: while the parts are clustered, the progress line may own
  // the last line of the terminal.
  if (parts) warnIfBoundTooTightly(world, threads);
  const int status = run(
      argc, argv,
      [&](const Scene& scene, const Partition& partition, const PartOptions& options,
          const PartDone& partDone, std::span<PartCounters> counters) {
        return clusterPartsOverRanks(world, scene, partition, options, threads, partDone, counters);
      });
  if (serving) endJobs(world, status);
  return status;
}

// Every other rank: the command line decides only the thread count and whether a
// run takes place at all (the same words give rank 0 the same answer, and rank 0
// alone reports what is wrong with them).
int follow(MpiWorld& world, int argc, char** argv) {
  CommandLine commandLine;
  try {
    commandLine = parseInputs(argc, argv);
  } catch (...) {
    return 1;
  }
  if (commandLine.action != Action::Run) return 0;
  const int threads = runThreads(commandLine.options);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  return serveJobs(
      world, [](std::string_view bytes, int jobThreads) { return runJob(bytes, jobThreads); },
      threads);
}

}  // namespace

bool startedByMpiLauncher() {
  for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK", "PMI_SIZE"})
    if (std::getenv(name) != nullptr) return true;
  return false;
}

std::optional<dev_t> launcherTerminal(int fd) {
  const std::string path = "/proc/" + std::to_string(getppid()) + "/fd/" + std::to_string(fd);
  struct stat target {};
  // Only a character device is opened, and only to read, so that a file or a pipe
  // the launcher writes to is never touched.
  if (stat(path.c_str(), &target) != 0 || !S_ISCHR(target.st_mode)) return std::nullopt;
  const int opened = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (opened < 0) return std::nullopt;
  const bool terminal = isatty(opened) != 0;
  close(opened);
  if (!terminal) return std::nullopt;
  return target.st_rdev;
}

int runMpiRank(int argc, char** argv, CommandLineRun run) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  removeTemporariesOnSignal();
  MpiWorld world = joinMpiWorld();
  const int status = world.rank == 0 ? lead(world, argc, argv, run) : follow(world, argc, argv);
  // The cost figures of the run, for the benchmark; off the ordinary output, and in
  // one write so that the ranks' lines do not mix.
  if (std::getenv("KORVANE_MPI_STATS") != nullptr) {
    std::cerr.flush();
    const std::string line = "korvane: " + describeStats(world) + "\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
  }
  // The launcher ends the whole job as soon as one rank exits with a nonzero status;
  // meeting here first lets every rank finish and report its own status.
  MPI_Barrier(MPI_COMM_WORLD);
  MPI_Finalize();
  return status;
}

}  // namespace korvane
