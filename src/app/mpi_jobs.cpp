#include "app/mpi_jobs.h"

#include <mpi.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "app/message.h"
#include "util/error.h"

namespace korvane {
namespace {

// Every message is a header (its tag, the payload size) followed by the payload
// in pieces that an int count can describe.
constexpr int kTagHello = 1;    // another rank -> 0: int32 threads
constexpr int kTagJob = 2;      // 0 -> another rank: uint64 job, int32 share, the job's bytes
constexpr int kTagResult = 3;   // another rank -> 0: uint64 job, then the result's bytes
constexpr int kTagFailure = 4;  // another rank -> 0: uint64 job, then the message
constexpr int kTagEnd = 5;      // 0 -> another rank: int32 status
constexpr int kTagPayload = 6;
constexpr std::size_t kPieceSize = std::size_t{1} << 30;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void sendMessage(MpiWorld& world, int destination, int tag, std::string_view payload) {
  const auto start = Clock::now();
  std::uint64_t size = payload.size();
  MPI_Send(&size, sizeof size, MPI_BYTE, destination, tag, MPI_COMM_WORLD);
  for (std::size_t offset = 0; offset < payload.size(); offset += kPieceSize) {
    const std::size_t piece = std::min(kPieceSize, payload.size() - offset);
    MPI_Send(payload.data() + offset, static_cast<int>(piece), MPI_BYTE, destination, kTagPayload,
             MPI_COMM_WORLD);
  }
  world.stats.bytesSent += sizeof size + payload.size();
  world.stats.transferSeconds += secondsSince(start);
}

// A message on its way while this rank goes on receiving. A rank that could only
// send while rank 0 sent it its next job would wait for ever once both messages are
// too large to leave without a matching receive; so the ranks' results go out this way.
struct Outgoing {
  std::uint64_t size = 0;
  std::string payload;
  std::vector<MPI_Request> requests;
};

void postMessage(MpiWorld& world, int destination, int tag, std::string payload,
                 std::list<Outgoing>& outgoing) {
  const auto start = Clock::now();
  Outgoing& m = outgoing.emplace_back();
  m.size = payload.size();
  m.payload = std::move(payload);
  MPI_Request request;
  MPI_Isend(&m.size, sizeof m.size, MPI_BYTE, destination, tag, MPI_COMM_WORLD, &request);
  m.requests.push_back(request);
  for (std::size_t offset = 0; offset < m.payload.size(); offset += kPieceSize) {
    const std::size_t piece = std::min(kPieceSize, m.payload.size() - offset);
    MPI_Isend(m.payload.data() + offset, static_cast<int>(piece), MPI_BYTE, destination,
              kTagPayload, MPI_COMM_WORLD, &request);
    m.requests.push_back(request);
  }
  world.stats.bytesSent += sizeof m.size + m.payload.size();
  world.stats.transferSeconds += secondsSince(start);
}

// Drops the messages that have left; with `wait`, waits for all of them first.
void settleMessages(std::list<Outgoing>& outgoing, bool wait) {
  for (auto it = outgoing.begin(); it != outgoing.end();) {
    int done = 0;
    if (wait) {
      MPI_Waitall(static_cast<int>(it->requests.size()), it->requests.data(), MPI_STATUSES_IGNORE);
      done = 1;
    } else {
      MPI_Testall(static_cast<int>(it->requests.size()), it->requests.data(), &done,
                  MPI_STATUSES_IGNORE);
    }
    it = done ? outgoing.erase(it) : std::next(it);
  }
}

struct Message {
  int source = 0;
  int tag = 0;
  std::string payload;
};

// Takes the next message from `source` (MPI_ANY_SOURCE: any rank) when one has
// arrived; false when none has.
bool pollMessage(MpiWorld& world, int source, Message& message) {
  int arrived = 0;
  MPI_Status status;
  MPI_Iprobe(source, MPI_ANY_TAG, MPI_COMM_WORLD, &arrived, &status);
  if (!arrived) return false;
  const auto start = Clock::now();
  message.source = status.MPI_SOURCE;
  message.tag = status.MPI_TAG;
  std::uint64_t size = 0;
  MPI_Recv(&size, sizeof size, MPI_BYTE, message.source, message.tag, MPI_COMM_WORLD,
           MPI_STATUS_IGNORE);
  message.payload.resize(size);
  for (std::size_t offset = 0; offset < size; offset += kPieceSize) {
    const std::size_t piece = std::min<std::size_t>(kPieceSize, size - offset);
    MPI_Recv(message.payload.data() + offset, static_cast<int>(piece), MPI_BYTE, message.source,
             kTagPayload, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  }
  world.stats.bytesReceived += sizeof size + size;
  world.stats.transferSeconds += secondsSince(start);
  return true;
}

// Sleeps a little longer each time nothing happened, up to a millisecond, so that
// a rank that waits costs next to nothing yet answers within a millisecond.
struct Backoff {
  int micros = 0;
  void reset() { micros = 0; }
  void pause() {
    micros = std::clamp(micros * 2, 20, 1000);
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
  }
};

}  // namespace

std::string describeFailure() {
  try {
    throw;
  } catch (const Error& e) {
    return e.what();
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return std::string("internal error: ") + printable(e.what());
  }
}

namespace {

std::string jobPayload(std::uint64_t job, std::string_view bytes) {
  ByteWriter writer;
  writer.put(job);
  writer.bytes.append(bytes);
  return std::move(writer.bytes);
}

}  // namespace

MpiWorld joinMpiWorld() {
  MpiWorld world;
  MPI_Comm_rank(MPI_COMM_WORLD, &world.rank);
  MPI_Comm_size(MPI_COMM_WORLD, &world.size);
  if (world.rank == 0) {
    world.slots.assign(world.size, -1);
    world.busy.assign(world.size, 0);
  }
  return world;
}

void runJobs(MpiWorld& world, const JobQueue& queue) {
  const std::size_t count = queue.order.size();
  std::mutex queueMutex;
  std::size_t next = 0;  // position in queue.order of the next job to hand out
  std::atomic<std::size_t> doneHere{0};
  std::atomic<bool> failedHere{false};  // stop taking jobs
  std::atomic<bool> brokeHere{false};   // failureHere is set
  std::exception_ptr failureHere;
  std::mutex failureMutex;

  auto takeJob = [&](std::size_t& job) {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (next >= count) return false;
    job = queue.order[next++];
    return true;
  };

  // The threads of one job: a rank's threads shared among the jobs it may run at once.
  const int perRank = std::max(1, queue.perRank);
  auto share = [&](int threads) { return std::max(1, std::min(threads, perRank)); };

  // Alone, rank 0 runs every job itself.
  const int threadsHere = world.size == 1 ? std::max(1, queue.threadsHere) : queue.threadsHere;
  std::vector<std::thread> here;
  auto startHere = [&] {
    const int slots = threadsHere > 0 ? share(threadsHere) : 0;
    for (int s = 0; s < slots && static_cast<std::size_t>(s) < count; ++s) {
      // Every thread of rank 0 goes to one of its slots.
      const int slotThreads = std::max(1, threadsHere / slots + (s < threadsHere % slots ? 1 : 0));
      here.emplace_back([&, slotThreads] {
        std::size_t job = 0;
        while (!failedHere.load() && takeJob(job)) {
          try {
            const auto start = Clock::now();
            queue.runHere(job, slotThreads);
            const double seconds = secondsSince(start);
            std::lock_guard<std::mutex> lock(failureMutex);
            world.stats.workSeconds += seconds;
            ++world.stats.jobs;
          } catch (...) {
            std::lock_guard<std::mutex> lock(failureMutex);
            if (!failureHere) failureHere = std::current_exception();
            failedHere = true;
            brokeHere = true;
          }
          ++doneHere;
        }
      });
    }
  };
  auto joinHere = [&] {
    failedHere = true;  // stops taking jobs; the running ones finish
    for (auto& t : here) t.join();
    here.clear();
  };

  try {
    std::size_t doneElsewhere = 0;
    // Hands jobs to `rank` while it has room and jobs are left.
    auto feed = [&](int rank) {
      std::size_t job = 0;
      while (world.slots[rank] > 0 && world.busy[rank] < share(world.slots[rank]) && takeJob(job)) {
        const auto start = Clock::now();
        ByteWriter writer;
        writer.put<std::uint64_t>(job);
        writer.put<std::int32_t>(share(world.slots[rank]));
        writer.bytes += queue.encode(job);
        world.stats.encodeSeconds += secondsSince(start);
        sendMessage(world, rank, kTagJob, writer.bytes);
        ++world.busy[rank];
      }
    };
    // Those that said hello meanwhile get their first jobs before rank 0 takes its own.
    for (Message hello; pollMessage(world, MPI_ANY_SOURCE, hello);) {
      if (hello.tag != kTagHello) throw std::runtime_error("unexpected message before any job");
      world.slots[hello.source] = std::max(1, ByteReader(hello.payload).get<std::int32_t>());
    }
    for (int rank = 1; rank < world.size; ++rank) feed(rank);
    startHere();

    Backoff backoff;
    while (doneHere.load() + doneElsewhere < count) {
      if (brokeHere.load()) break;
      Message message;
      if (!pollMessage(world, MPI_ANY_SOURCE, message)) {
        backoff.pause();
        continue;
      }
      backoff.reset();
      const int rank = message.source;
      ByteReader reader(message.payload);
      switch (message.tag) {
        case kTagHello:
          world.slots[rank] = std::max(1, reader.get<std::int32_t>());
          break;
        case kTagResult: {
          const auto job = reader.get<std::uint64_t>();
          --world.busy[rank];
          const auto start = Clock::now();
          queue.accept(job, std::string_view(message.payload).substr(reader.position));
          world.stats.encodeSeconds += secondsSince(start);
          ++doneElsewhere;
          break;
        }
        case kTagFailure:
          reader.get<std::uint64_t>();
          --world.busy[rank];
          throw Error(std::string(message.payload.substr(reader.position)));
        default:
          throw std::runtime_error("unexpected message " + std::to_string(message.tag) +
                                   " from rank " + std::to_string(rank));
      }
      feed(rank);
    }
  } catch (...) {
    joinHere();
    throw;
  }
  joinHere();
  if (failureHere) std::rethrow_exception(failureHere);
}

void endJobs(MpiWorld& world, int status) {
  auto settled = [&](int rank) { return world.slots[rank] >= 0 && world.busy[rank] == 0; };
  Backoff backoff;
  for (;;) {
    int open = 0;
    for (int rank = 1; rank < world.size; ++rank) open += settled(rank) ? 0 : 1;
    if (open == 0) break;
    Message message;
    if (!pollMessage(world, MPI_ANY_SOURCE, message)) {
      backoff.pause();
      continue;
    }
    backoff.reset();
    if (message.tag == kTagHello) {
      world.slots[message.source] = std::max(1, ByteReader(message.payload).get<std::int32_t>());
    } else if (message.tag == kTagResult || message.tag == kTagFailure) {
      --world.busy[message.source];  // too late to count: the run has ended
    }
  }
  ByteWriter writer;
  writer.put<std::int32_t>(status);
  for (int rank = 1; rank < world.size; ++rank) sendMessage(world, rank, kTagEnd, writer.bytes);
}

int serveJobs(MpiWorld& world,
              const std::function<std::string(std::string_view job, int threads)>& work,
              int threads) {
  threads = std::max(1, threads);
  {
    ByteWriter hello;
    hello.put<std::int32_t>(threads);
    sendMessage(world, 0, kTagHello, hello.bytes);
  }
  struct Finished {
    std::uint64_t thread;
    int tag;
    std::string payload;
    double seconds;
  };
  std::mutex finishedMutex;
  std::vector<Finished> finished;
  struct Running {
    std::thread thread;
    int threads = 0;  // the job's share of this rank's threads
  };
  std::map<std::uint64_t, Running> running;  // one thread per job in progress
  std::uint64_t threadsStarted = 0;
  int busy = 0;
  int threadsInUse = 0;
  auto idleSince = Clock::now();
  int status = 1;

  std::list<Outgoing> outgoing;
  Backoff backoff;
  for (;;) {
    settleMessages(outgoing, false);
    std::vector<Finished> ready;
    {
      std::lock_guard<std::mutex> lock(finishedMutex);
      ready.swap(finished);
    }
    for (Finished& f : ready) {
      Running& done = running.at(f.thread);
      done.thread.join();
      threadsInUse -= done.threads;
      running.erase(f.thread);
      postMessage(world, 0, f.tag, std::move(f.payload), outgoing);
      world.stats.workSeconds += f.seconds;
      ++world.stats.jobs;
      if (--busy == 0) idleSince = Clock::now();
    }
    Message message;
    if (!pollMessage(world, 0, message)) {
      if (ready.empty()) {
        backoff.pause();
      } else {
        backoff.reset();
      }
      continue;
    }
    backoff.reset();
    if (message.tag == kTagEnd) {
      status = ByteReader(message.payload).get<std::int32_t>();
      break;
    }
    if (message.tag != kTagJob) continue;
    ByteReader reader(message.payload);
    const auto index = reader.get<std::uint64_t>();
    const int share = std::max(1, reader.get<std::int32_t>());
    // The threads left free, split evenly over the jobs that may still come.
    const int jobThreads = std::max(1, (threads - threadsInUse) / std::max(1, share - busy));
    threadsInUse += jobThreads;
    if (busy++ == 0) world.stats.waitSeconds += secondsSince(idleSince);
    const std::uint64_t id = threadsStarted++;
    auto body = [&, id, index, jobThreads, offset = reader.position,
                 job = std::move(message.payload)] {
      const auto start = Clock::now();
      Finished f{id, kTagResult, {}, 0.0};
      try {
        f.payload = jobPayload(index, work(std::string_view(job).substr(offset), jobThreads));
      } catch (...) {
        f.tag = kTagFailure;
        f.payload = jobPayload(index, describeFailure());
      }
      f.seconds = secondsSince(start);
      std::lock_guard<std::mutex> lock(finishedMutex);
      finished.push_back(std::move(f));
    };
    running[id] = Running{std::thread(std::move(body)), jobThreads};
  }
  for (auto& [id, job] : running) job.thread.join();
  settleMessages(outgoing, true);
  return status;
}

std::string describeStats(const MpiWorld& world) {
  const MessageStats& s = world.stats;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  char line[512];
  std::snprintf(line, sizeof line,
                "rank %d: %llu jobs, %.3f s working; received %llu bytes, sent %llu bytes, "
                "%.3f s in transfers, %.3f s encoding, %.3f s waiting for work; peak %ld MB",
                world.rank, static_cast<unsigned long long>(s.jobs), s.workSeconds,
                static_cast<unsigned long long>(s.bytesReceived),
                static_cast<unsigned long long>(s.bytesSent), s.transferSeconds, s.encodeSeconds,
                s.waitSeconds, usage.ru_maxrss / 1024);
  return line;
}

}  // namespace korvane
