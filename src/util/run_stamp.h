#pragma once

// The run stamp: an identifier of one clustering that the option files, the
// summary and the runners carry, so that clouds of different runs are never
// merged together. It hashes what decides the outputs (the input files' bytes,
// the settings, the version), never a clock: the same run gives the same stamp
// for every thread and rank count.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

// 64-bit FNV-1a over 8-byte words, then the tail bytes one by one. The bytes of
// successive add calls count as one stream, however they are split.
struct StampHasher {
  std::uint64_t state = 0xcbf29ce484222325ULL;
  std::string pending;  // the bytes of a word not yet whole

  void add(std::string_view bytes);
  // A labelled value, so that "a" + "bc" and "ab" + "c" differ.
  void addField(std::string_view label, std::string_view value);
  // The bytes of the file at `path` (not its name), for `text` without the carriage
  // return of a CR LF; a file that cannot be read adds a marker (the run's reader
  // reports it).
  void addFile(const std::string& path, bool text = false);
  // 16 lower-case hex digits.
  std::string text() const;

  void mixWord(const char* bytes);
};

// The comment line of the option files that names the stamp, without a line feed.
// pmvs2 skips lines whose first word is "#".
inline constexpr std::string_view kStampCommentPrefix = "# korvane run ";

}  // namespace korvane
