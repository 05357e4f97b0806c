#include "util/run_stamp.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

namespace korvane {

namespace {

constexpr std::uint64_t kPrime = 0x100000001b3ULL;

// The word is little-endian on every machine, so that stamps agree across them.
std::uint64_t mixed(std::uint64_t state, const char* bytes) {
  std::uint64_t word = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&word, bytes, 8);
  } else {
    for (int b = 0; b < 8; ++b)
      word |= std::uint64_t(static_cast<unsigned char>(bytes[b])) << (8 * b);
  }
  state = (state ^ word) * kPrime;
  return state ^ (state >> 29);
}

}  // namespace

void StampHasher::add(std::string_view bytes) {
  std::size_t i = 0;
  if (!pending.empty()) {
    while (pending.size() < 8 && i < bytes.size()) pending.push_back(bytes[i++]);
    if (pending.size() < 8) return;
    mixWord(pending.data());
    pending.clear();
  }
  // On a local copy: stored through `this` each word, the state would be written back
  // and read again, as the bytes might alias it.
  std::uint64_t h = state;
  for (; i + 8 <= bytes.size(); i += 8) h = mixed(h, bytes.data() + i);
  state = h;
  pending.assign(bytes.substr(i));
}

void StampHasher::mixWord(const char* bytes) { state = mixed(state, bytes); }

void StampHasher::addField(std::string_view label, std::string_view value) {
  add(label);
  add(std::string_view("=", 1));
  add(std::to_string(value.size()));
  add(std::string_view(":", 1));
  add(value);
}

void StampHasher::addFile(const std::string& path, bool text) {
  add("file:");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    addField("unreadable", "");
    return;
  }
  std::vector<char> buffer(std::size_t{1} << 20);
  std::size_t filled = 0;
  std::uint64_t total = 0;  // the bytes hashed, which ends the file's part of the stream
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t got = static_cast<std::size_t>(n);
    if (text) {
      // A CR followed by a LF is dropped; the runs between CRs move down as a whole,
      // and a buffer without a CR (most text) is not copied at all. A CR that ended
      // the last read is met here through buffer[filled - 1].
      std::size_t out = filled;
      std::size_t i = filled;
      const std::size_t end = filled + got;
      if (out > 0 && buffer[out - 1] == '\r' && buffer[i] == '\n') --out;
      while (i < end) {
        const void* cr = std::memchr(buffer.data() + i, '\r', end - i);
        const std::size_t stop = cr == nullptr ? end : static_cast<const char*>(cr) - buffer.data();
        if (out != i) std::memmove(buffer.data() + out, buffer.data() + i, stop - i);
        out += stop - i;
        i = stop;
        if (i == end) break;
        if (i + 1 < end && buffer[i + 1] == '\n') {
          ++i;
          continue;
        }
        buffer[out++] = buffer[i++];
      }
      filled = out;
    } else {
      filled += got;
    }
    if (filled == buffer.size()) {
      const bool holdCr = text && buffer[filled - 1] == '\r';
      add(std::string_view(buffer.data(), filled - (holdCr ? 1 : 0)));
      total += filled - (holdCr ? 1 : 0);
      filled = 0;
      if (holdCr) buffer[filled++] = '\r';
    }
  }
  add(std::string_view(buffer.data(), filled));
  total += filled;
  ::close(fd);
  addField("bytes", std::to_string(total));
}

std::string StampHasher::text() const {
  std::uint64_t h = state;
  for (char c : pending) h = (h ^ static_cast<unsigned char>(c)) * kPrime;
  static const char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 0; i < 16; ++i) out[15 - i] = kDigits[(h >> (4 * i)) & 15];
  return out;
}

}  // namespace korvane
