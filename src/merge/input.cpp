/*
 * Reads a file from front to back through one buffer per InputFile. openInput sets up the
 * descriptor and the buffer; readLine, readBytes and skipBytes take unread bytes from
 * buffer[begin, end) and call refill when they need more. They share that window, so lines and raw
 * bytes can be read in turn, as a text header followed by binary data needs, and consumed counts
 * both.
 */
#include "merge/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/error.h"

namespace korvane::merge {
namespace {

constexpr std::size_t kBufferSize = std::size_t{4} << 20;

// Moves the unread bytes to the front and reads more after them. Returns false
// when nothing more could be read.
bool refill(InputFile& file) {
  if (file.atEof) return false;
  if (file.begin > 0) {
    std::memmove(file.buffer.data(), file.buffer.data() + file.begin, file.end - file.begin);
    file.end -= file.begin;
    file.begin = 0;
  }
  // After the move above, a full buffer means that one unread line fills it all, so it doubles.
  // Without room the read would ask for 0 bytes, get 0 back and be taken for the end of the file.
  if (file.end == file.buffer.size()) file.buffer.resize(file.buffer.size() * 2);
  for (;;) {
    const ssize_t n = ::read(file.fd, file.buffer.data() + file.end, file.buffer.size() - file.end);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(file.path + ": cannot read: " + std::strerror(errno));
    if (n == 0) {
      file.atEof = true;
      return false;
    }
    file.end += static_cast<std::size_t>(n);
    return true;
  }
}

}  // namespace

InputFile::InputFile(InputFile&& other) noexcept { *this = std::move(other); }

// Closes the descriptor held so far and takes the other's, leaving -1 there, so that only one
// destructor closes it.
InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    path = std::move(other.path);
    fd = std::exchange(other.fd, -1);
    buffer = std::move(other.buffer);
    begin = other.begin;
    end = other.end;
    atEof = other.atEof;
    consumed = other.consumed;
    size = other.size;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd >= 0) ::close(fd);
}

InputFile openInput(const std::string& path) {
  InputFile file;
  file.path = path;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) throw Error(printable(path) + ": cannot read: " + std::strerror(errno));
  struct stat st {};
  // The descriptor belongs to file already, so a throw from here on closes it.
  if (::fstat(file.fd, &st) != 0)
    throw Error(printable(path) + ": cannot read: " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw Error(printable(path) + ": cannot read: Is a directory");
  file.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  file.stream = !S_ISREG(st.st_mode);
  // A small file gets a buffer of its own size, so that opening many is cheap.
  file.buffer.resize(S_ISREG(st.st_mode) ? static_cast<std::size_t>(std::clamp<std::uint64_t>(
                                               file.size + 1, 4096, kBufferSize))
                                         : kBufferSize);
  file.path = printable(path);
  return file;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The view points into the buffer, so it lasts only until the next read from this file, which may
// move or resize the bytes. For ab followed by a carriage return and a line feed, the line is ab
// and consumed grows by 4.
bool readLine(InputFile& file, std::string_view& line) {
  std::size_t scanned = file.begin;
  for (;;) {
    const char* start = file.buffer.data() + scanned;
    const void* nl = std::memchr(start, '\n', file.end - scanned);
    if (nl != nullptr) {
      const std::size_t at = static_cast<const char*>(nl) - file.buffer.data();
      std::size_t stop = at;
      if (stop > file.begin && file.buffer[stop - 1] == '\r') --stop;
      line = std::string_view(file.buffer.data() + file.begin, stop - file.begin);
      file.consumed += at + 1 - file.begin;
      file.begin = at + 1;
      return true;
    }
    // refill moves the unread bytes to the front, so the scanned part is kept as a length, and the
    // search resumes at the new bytes.
    const std::size_t scannedFromBegin = file.end - file.begin;
    if (!refill(file)) break;
    scanned = file.begin + scannedFromBegin;
  }
  if (file.begin == file.end) return false;
  std::size_t stop = file.end;
  if (file.buffer[stop - 1] == '\r') --stop;
  line = std::string_view(file.buffer.data() + file.begin, stop - file.begin);
  file.consumed += file.end - file.begin;
  file.begin = file.end;
  return true;
}

std::size_t readBytes(InputFile& file, char* out, std::size_t count) {
  std::size_t copied = 0;
  while (copied < count) {
    if (file.begin == file.end && !refill(file)) break;
    const std::size_t n = std::min(count - copied, file.end - file.begin);
    std::memcpy(out + copied, file.buffer.data() + file.begin, n);
    file.begin += n;
    copied += n;
  }
  file.consumed += copied;
  return copied;
}

bool skipBytes(InputFile& file, std::uint64_t count) {
  while (count > 0) {
    if (file.begin == file.end && !refill(file)) return false;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, file.end - file.begin));
    file.begin += n;
    file.consumed += n;
    count -= n;
  }
  return true;
}

// The words are views into the text behind line and last no longer than it does. Runs of blanks
// make no empty words.
void splitWords(std::string_view line, std::vector<std::string_view>& words) {
  words.clear();
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
}

std::string quoted(std::string_view word) {
  std::string text(1, '\'');
  // Cuts before escaping, so an escape is never split, though the text may then exceed 40
  // characters.
  text += printable(word.substr(0, 40));
  text += word.size() > 40 ? "...'" : "'";
  return text;
}

}  // namespace korvane::merge
