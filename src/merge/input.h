#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::merge {

// A file read front to back through a buffer of a few megabytes, by lines or by
// bytes, so that clouds far larger than memory allowances stream through.
struct InputFile {
  std::string path;
  int fd = -1;
  std::vector<char> buffer;
  std::size_t begin = 0, end = 0;  // unread bytes are buffer[begin, end)
  bool atEof = false;
  std::uint64_t consumed = 0;  // bytes handed out so far
  std::uint64_t size = 0;      // the file's size when it was opened
  bool stream = false;         // not a regular file: a pipe or a FIFO, read only once

  InputFile() = default;
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();
};

// Opens `path` for reading. Throws Error "<path>: cannot read: <reason>".
InputFile openInput(const std::string& path);

// True when `path` names a file that exists (of any kind).
bool fileExists(const std::string& path);

// The next line without its line feed (and without a carriage return before it).
// Returns false at the end of the file; a last line without a line feed counts.
bool readLine(InputFile& file, std::string_view& line);

// Copies the next `count` bytes into `out`. Returns the number copied, less than
// `count` only at the end of the file.
std::size_t readBytes(InputFile& file, char* out, std::size_t count);

// Skips `count` bytes; returns false when the file ends first.
bool skipBytes(InputFile& file, std::uint64_t count);

// Bytes not yet handed out.
inline std::uint64_t remainingBytes(const InputFile& file) {
  return file.size > file.consumed ? file.size - file.consumed : 0;
}

// Splits `line` at blanks and tabs into `words` (cleared first).
void splitWords(std::string_view line, std::vector<std::string_view>& words);

// A word made fit for a one-line message: at most 40 characters, control
// characters as \xNN.
std::string quoted(std::string_view word);

}  // namespace korvane::merge
