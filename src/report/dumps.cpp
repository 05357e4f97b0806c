#include "report/dumps.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/format.h"
#include "util/output_file.h"
#include "util/output_names.h"
#include "util/parallel.h"

namespace korvane {
namespace {

constexpr std::size_t kField = 10;

void appendFixedField(std::string& out, double value, int decimals) {
  const std::size_t start = out.size();
  appendFixed(out, value, decimals);
  padField(out, start, kField);
}

void appendIntField(std::string& out, long long value) {
  const std::size_t start = out.size();
  appendInt(out, value);
  padField(out, start, kField);
}

// Chunks of text formatted on several threads and written to the file in chunk order while
// later chunks are still being formatted. At most `size` chunks are held at a time: chunk c
// waits for its slot until chunk c - size has been written.
class OrderedChunks {
 public:
  OrderedChunks(OutputFile& file, std::size_t size) : file_(file), texts_(size), ready_(size, 0) {}

  // The emptied text of chunk c, with room for `length` characters, once its slot is free;
  // nullptr after a failed write.
  std::string* claim(std::size_t c, std::size_t length) {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return c < written_ + texts_.size() || failed_; });
    if (failed_) return nullptr;
    std::string& text = texts_[c % texts_.size()];
    text.clear();
    text.reserve(length);
    return &text;
  }

  // Marks chunk c complete and writes every complete chunk that is next in order, unless
  // another thread is already doing so (it then writes this one too).
  void finish(std::size_t c) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_[c % texts_.size()] = 1;
    if (writing_) return;
    writing_ = true;
    while (!failed_ && ready_[written_ % texts_.size()]) {
      const std::size_t slot = written_ % texts_.size();
      lock.unlock();
      try {
        writeOutput(file_, texts_[slot]);
      } catch (...) {
        lock.lock();
        failed_ = true;
        writing_ = false;
        freed_.notify_all();
        throw;
      }
      lock.lock();
      ready_[slot] = 0;
      ++written_;
      freed_.notify_all();
    }
    writing_ = false;
  }

 private:
  OutputFile& file_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::string> texts_;
  std::vector<char> ready_;
  std::size_t written_ = 0;
  bool writing_ = false;
  bool failed_ = false;
};

// Writes one line per item, formatted by appendLine(text, item), and commits the file.
// The lines are formatted in chunks on up to `threads` threads and written in order.
template <typename Item, typename AppendLine>
void writeTable(const std::string& path, const std::vector<Item>& items, int threads,
                AppendLine appendLine) {
  OutputFile file = createOutput(path);
  // Lines of a table are under 80 characters: a chunk fills about a writer's piece.
  constexpr std::size_t kLinesPerChunk = kOutputPieceBytes / 80;
  const std::size_t chunks = (items.size() + kLinesPerChunk - 1) / kLinesPerChunk;
  OrderedChunks window(file, 2 * static_cast<std::size_t>(std::max(threads, 1)));
  parallelFor(chunks, threads, [&](std::size_t c) {
    const std::size_t begin = c * kLinesPerChunk;
    const std::size_t end = std::min(items.size(), begin + kLinesPerChunk);
    std::string* text = window.claim(c, kOutputPieceBytes + 256);
    if (text == nullptr) return;
    for (std::size_t i = begin; i < end; ++i) appendLine(*text, items[i]);
    window.finish(c);
  });
  commitOutput(file);
}

}  // namespace

void writeSimilarityMatrix(const arma::mat& similarity, int n, const std::string& outputDir,
                           int threads) {
  const std::string path = outputDir + kSimilarityMatrixName;
  const std::size_t rows = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (rows > similarity.n_rows || rows > similarity.n_cols) {
    throw InternalError(path + ": " + std::to_string(n) + " rows asked of a " +
                        std::to_string(similarity.n_rows) + " by " +
                        std::to_string(similarity.n_cols) + " matrix");
  }
  OutputFile file = createOutput(path);
  const std::size_t rowsPerChunk =
      std::max<std::size_t>(1, kOutputPieceBytes / (rows * kField + 1));
  const std::size_t chunks = (rows + rowsPerChunk - 1) / rowsPerChunk;
  const double* mem = similarity.memptr();
  const std::size_t stride = similarity.n_rows;
  OrderedChunks window(file, 2 * static_cast<std::size_t>(std::max(threads, 1)));
  parallelFor(chunks, threads, [&](std::size_t c) {
    const std::size_t begin = c * rowsPerChunk;
    const std::size_t end = std::min(rows, begin + rowsPerChunk);
    // Entries of at most 10 characters, as every similarity is.
    std::string* text = window.claim(c, (end - begin) * (rows * kField + 1));
    if (text == nullptr) return;
    for (std::size_t i = begin; i < end; ++i) {
      for (std::size_t j = 0; j < rows; ++j) appendFixedField(*text, mem[j * stride + i], 5);
      *text += '\n';
    }
    window.finish(c);
  });
  commitOutput(file);
}

void writePointsAndCameras(const std::vector<Point3D>& points, const std::vector<Camera>& cameras,
                           const std::string& outputDir, int threads) {
  writeTable(outputDir + kPointsName, points, threads, [](std::string& text, const Point3D& p) {
    appendFixedField(text, p.x, 3);
    appendFixedField(text, p.y, 3);
    appendFixedField(text, p.z, 3);
    appendIntField(text, p.r);
    appendIntField(text, p.g);
    appendIntField(text, p.b);
    text += '\n';
  });
  writeTable(outputDir + kCamerasName, cameras, threads, [](std::string& text, const Camera& c) {
    for (float v : c.C) appendFixedField(text, v, 3);
    text += '\n';
  });
}

}  // namespace korvane
