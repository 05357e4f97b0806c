/*
 * Loads a Bundler reconstruction from a bundle file and an optional image list, and turns likely
 * mistakes, such as swapped arguments or a COLMAP model file, into errors that say what to do. The
 * bundle file is opened first, then the list is read, then the bundle is parsed into the scene;
 * the cameras can be named only after that, because the parse creates them. Fatal problems are
 * thrown as Error, while doubtful but usable input comes back as warning strings. The guesses
 * about a file's kind look only at its first lines or bytes. An open bundle file owns its
 * descriptor, and its read position carries on from one read to the next.
 */
#include "scene/bundle_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "scene/bundle_tokens.h"
#include "scene/colmap_model.h"
#include "util/error.h"

namespace korvane {
namespace {

using bundle_text::isBlank;

// The whole content of a file, or nullopt with errno set.
std::optional<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  // The size is only a hint to save reallocations. The loop below reads until the end, so a pipe,
  // or a file that grew meanwhile, is still read whole.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    data.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal interrupted the read before any byte came; nothing is lost by asking again.
      if (errno == EINTR) continue;
      // close may overwrite errno, and the callers build their message from it, so the read's
      // error is kept across the close.
      const int err = errno;
      ::close(fd);
      errno = err;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// The folder a file lies in, as a user would type it after -colmap.
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For a file in the root, such as "/cameras.txt", the part before the slash is empty, so the
  // slash itself is the folder.
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isColmapFileName(const std::string& name) {
  for (ColmapFormat format : {ColmapFormat::Binary, ColmapFormat::Text}) {
    const ColmapFiles f = colmapFileNames(format);
    if (name == f.cameras || name == f.images || name == f.points) return true;
  }
  return false;
}

// "; it is a file of the COLMAP model in DIR (use -colmap DIR)" for one of the three
// files of a model that lies in its folder; else empty.
std::string colmapFileHint(const std::string& path) {
  const std::string folder = folderOf(path);
  // Both tests are needed: the name alone could belong to an unrelated file, and advice to use
  // -colmap helps only where the folder holds a whole model.
  if (!isColmapFileName(baseName(path)) || !holdsColmapModel(folder)) return "";
  return "; it is a file of the COLMAP model in " + printable(folder) + " (use -colmap " +
         printable(folder) + ")";
}

// The whole token must be consumed: "12.5" is a number, "12abc" is not, since the parse stops at
// the "a". from_chars rejects a leading plus sign, so that is dropped first. A value outside the
// range of double, such as "1e999", does not count either.
bool isNumber(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  double value = 0.0;
  const char* end = token.data() + token.size();
  const auto parsed = std::from_chars(token.data(), end, value);
  return !token.empty() && parsed.ec == std::errc() && parsed.ptr == end;
}

// The blank-separated tokens of one line.
std::vector<std::string_view> lineTokens(std::string_view line) {
  // The tokens are views into `line`, so they stay valid only as long as the text behind it does.
  std::vector<std::string_view> tokens;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && !isBlank(line[pos])) ++pos;
    // Blanks at the end of the line leave pos equal to start; the test keeps them from adding an
    // empty token.
    if (pos > start) tokens.push_back(line.substr(start, pos - start));
  }
  return tokens;
}

// The first `most` lines of `text` that hold a token, each split into its tokens.
std::vector<std::vector<std::string_view>> firstLines(std::string_view text, std::size_t most) {
  // Blank lines are skipped without counting towards `most`, so the result can be shorter than
  // `most` only when the text runs out.
  std::vector<std::vector<std::string_view>> lines;
  std::size_t pos = 0;
  while (pos < text.size() && lines.size() < most) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::string_view> tokens = lineTokens(text.substr(pos, end - pos));
    if (!tokens.empty()) lines.push_back(std::move(tokens));
    // On a last line without a newline this steps one past the size, which ends the loop before
    // pos is used again.
    pos = end + 1;
  }
  return lines;
}

}  // namespace

// Without the header, at least three non-blank lines are needed, and a fourth is checked if there
// is one. "2 3", "500 0 0", "1 0 0" passes; an image list fails at its first file name.
bool looksLikeBundleFile(std::string_view text) {
  if (text.starts_with("# Bundle file")) return true;
  const auto lines = firstLines(text, 4);
  if (lines.size() < 3 || lines[0].size() != 2) return false;
  for (const auto& line : lines) {
    for (std::string_view token : line) {
      if (!isNumber(token)) return false;
    }
  }
  // isNumber also lets "2.5" and "-3" through; counts must be digits alone.
  for (std::string_view count : lines[0]) {
    if (count.find_first_not_of("0123456789") != std::string_view::npos) return false;
  }
  return true;
}

namespace {

// A first line whose first token names a file, such as "./kermit000.jpg" or
// "img/0001.JPG": an image list, where a bundle file has its counts.
bool looksLikeImageList(std::string_view text) {
  const auto lines = firstLines(text, 1);
  if (lines.empty()) return false;
  const std::string_view first = lines[0][0];
  // Numbers go first, so that a token such as "1.5e10", whose tail "5e10" would pass the extension
  // test, is not taken for a file name.
  if (isNumber(first) || first.starts_with("#")) return false;
  const std::size_t dot = first.rfind('.');
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view{} : first.substr(dot + 1);
  // Two to five letters or digits with at least one letter: "a.JPG" passes, while "v0.3" fails on
  // length and "x.12" for want of a letter. The casts matter because isalnum and isalpha are
  // undefined for negative char values.
  const bool hasExtension =
      extension.size() >= 2 && extension.size() <= 5 &&
      std::all_of(extension.begin(), extension.end(),
                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }) &&
      std::any_of(extension.begin(), extension.end(),
                  [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
  return hasExtension || first.find('/') != std::string_view::npos;
}

// The lines whose name the reading cuts at a blank: a line with more tokens than its
// name where one of them is not a number (Bundler's list.txt puts "0 focal" after
// the name, which is no cut).
std::string blankNameWarning(std::string_view text, const std::string& listPath) {
  // `number` counts blank lines too, so the line reported is the one an editor shows.
  std::size_t cut = 0, firstLine = 0, number = 0;
  std::string_view firstText, firstName;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    ++number;
    const std::string_view line = text.substr(pos, end - pos);
    const std::vector<std::string_view> tokens = lineTokens(line);
    // "a.jpg 0 532.5" is no cut, since only numbers follow the name; "my photo.jpg" is one, and
    // the name read is "my".
    if (tokens.size() > 1 && std::any_of(tokens.begin() + 1, tokens.end(),
                                         [](std::string_view t) { return !isNumber(t); })) {
      if (cut++ == 0) {
        firstLine = number;
        firstName = tokens[0];
        // The tokens are views into `line`, so subtracting pointers gives offsets. For "  my
        // photo.jpg " the range is 2 to 14, which keeps the inner blank and drops the outer ones.
        const std::size_t from = static_cast<std::size_t>(tokens.front().data() - line.data());
        const std::size_t to =
            static_cast<std::size_t>(tokens.back().data() - line.data()) + tokens.back().size();
        firstText = line.substr(from, to - from);
      }
    }
    pos = end + 1;
  }
  if (cut == 0) return "";
  std::string warning = printable(listPath) + ": line " + std::to_string(firstLine) + ": '" +
                        printable(firstText) + "' holds a blank; the image name read is '" +
                        printable(firstName) + "'";
  if (cut > 1) warning += " (and on " + std::to_string(cut - 1) + " more lines)";
  return warning + " (a name cannot hold a blank: rename the image)";
}

}  // namespace

// Whatever follows the first token on a line is ignored. A blank line adds no name at all, so it
// does not shift the names onto the wrong cameras. The names are copies and outlive `text`.
std::vector<std::string> parseImageList(std::string_view text) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::size_t start = pos;
    while (start < end && isBlank(text[start])) ++start;
    std::size_t stop = start;
    while (stop < end && !isBlank(text[stop])) ++stop;
    if (stop > start) names.emplace_back(text.substr(start, stop - start));
    pos = end + 1;
  }
  return names;
}

std::string notABundleHint(std::string_view head, const std::string& path) {
  // Only where the counts cannot be read: past them the file is a bundle file.
  std::size_t pos = 0;
  // Leading comment lines are skipped to reach the counts. If the last one has no newline, pos
  // stops at the end of head, where substr is still valid and gives an empty text.
  while (pos < head.size() && head[pos] == '#') {
    const std::size_t end = head.find('\n', pos);
    pos = end == std::string_view::npos ? head.size() : end + 1;
  }
  const auto lines = firstLines(head.substr(pos), 1);
  if (!lines.empty() && lines[0].size() >= 2) {
    // A sign is allowed here: counts such as "-1 5" are wrong but readable, so the trouble is
    // their value and a hint about the kind of file would mislead.
    const auto whole = [](std::string_view t) {
      if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
      return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (whole(lines[0][0]) && whole(lines[0][1])) return "";
  }
  // A head that opens with "#" is never taken for an image list, so it goes on to the COLMAP
  // check.
  if (looksLikeImageList(head)) return "; it looks like an image list: swapped -i and -l?";
  return colmapFileHint(path);
}

// Only the first 4096 bytes are searched; a zero byte further on gives an empty result here. A
// shorter head is searched whole.
std::string binaryFileError(std::string_view head, const std::string& path) {
  // Bundle files are text: a zero byte among the first bytes is a binary file, whose
  // bytes say nothing read as tokens.
  if (head.substr(0, 4096).find('\0') == std::string_view::npos) return "";
  return printable(path) + ": is a binary file, not a bundle file (v0.3)" + colmapFileHint(path);
}

std::string readBundleFile(const std::string& bundlePath) {
  std::optional<std::string> bundle = readFile(bundlePath);
  if (!bundle) {
    // Saved at once, because building the message can allocate and change errno.
    const int error = errno;
    throw Error(printable(bundlePath) + ": cannot read bundle file: " + std::strerror(error));
  }
  return std::move(*bundle);
}

BundleFile::BundleFile(BundleFile&& other) noexcept
    : path(std::move(other.path)),
      fd(other.fd),
      size(other.size),
      head(std::move(other.head)),
      identity(other.identity) {
  // Ownership of the descriptor has passed on; without this the destructor of `other` would close
  // it under the new owner.
  other.fd = -1;
}

BundleFile& BundleFile::operator=(BundleFile&& other) noexcept {
  // On a self-move the close below would shut the very descriptor that is to be kept.
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    path = std::move(other.path);
    fd = other.fd;
    size = other.size;
    head = std::move(other.head);
    identity = other.identity;
    other.fd = -1;
  }
  return *this;
}

BundleFile::~BundleFile() {
  if (fd >= 0) ::close(fd);
}

namespace {

[[noreturn]] void failToRead(const std::string& bundlePath, int error) {
  throw Error(printable(bundlePath) + ": cannot read bundle file: " + std::strerror(error));
}

}  // namespace

// One read may return less than asked, so the loop goes on until the buffer is full or the file
// ends. A count below `size` therefore means the end, or a file that is not open, and not a pause
// in a pipe.
std::size_t readBundleBytes(BundleFile& file, char* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size && file.fd >= 0) {
    const ssize_t n = ::read(file.fd, into + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failToRead(file.path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

BundleFile openBundleFile(const std::string& bundlePath) {
  BundleFile file;
  file.path = bundlePath;
  file.fd = ::open(bundlePath.c_str(), O_RDONLY | O_CLOEXEC);
  // From here on a throw closes the descriptor through the destructor of `file`.
  if (file.fd < 0) failToRead(bundlePath, errno);
  struct stat st {};
  const bool known = ::fstat(file.fd, &st) == 0;
  // Opening a folder for reading succeeds and only the read would fail, so it is caught here,
  // where the message can point to a COLMAP model.
  if (known && S_ISDIR(st.st_mode)) {
    const std::string hint = colmapFolderHint(bundlePath);
    throw Error(printable(bundlePath) + ": is a folder, not a bundle file" +
                (hint.empty() ? "" : "; " + hint));
  }
  if (known && S_ISREG(st.st_mode)) file.size = static_cast<std::size_t>(st.st_size);
  // Taken before the first read, so the recorded state is no later than the bytes in head.
  file.identity = fileIdentity(file.fd, bundlePath);
  // A 1000-byte file gets a 1000-byte buffer and a 10 MiB file one of 4 MiB. An unknown or zero
  // size also gets the full 4 MiB, since a pipe may still deliver data.
  file.head.resize(std::min(kBundleReadBytes, file.size > 0 ? file.size : kBundleReadBytes));
  // Trims head to the bytes that came. The descriptor now stands just after them, so the next
  // readBundleBytes continues where head ends.
  file.head.resize(readBundleBytes(file, file.head.data(), file.head.size()));
  return file;
}

ImageList readImageList(const std::string& listPath) {
  ImageList list;
  if (listPath.empty()) return list;
  const std::optional<std::string> text = readFile(listPath);
  if (!text) {
    const int error = errno;
    throw Error(printable(listPath) + ": cannot read image list: " + std::strerror(error));
  }
  // Read as names, a bundle file would name the cameras by its numbers.
  if (looksLikeBundleFile(*text)) {
    throw Error(printable(listPath) +
                ": looks like a bundle file, not an image list; swapped -i and -l?");
  }
  // Set even when the list turns out to hold no names, so that nameCameras warns about it; with no
  // list given it stays silent.
  list.opened = true;
  list.names = parseImageList(*text);
  list.warning = blankNameWarning(*text, listPath);
  return list;
}

std::string nameCameras(std::vector<Camera>& cameras, ImageList& list,
                        const std::string& listPath) {
  const std::size_t names = list.names.size();
  const std::size_t n = cameras.size();
  // The names are moved out, so the list serves for one call only; the counts used in the messages
  // were taken before.
  for (std::size_t i = 0; i < n && i < names; ++i) cameras[i].name = std::move(list.names[i]);
  if (!list.opened || names == n) return "";
  if (names < n) {
    return printable(listPath) + ": the image list names " + std::to_string(names) + " of " +
           std::to_string(n) + " cameras; the other " + std::to_string(n - names) +
           " get empty names";
  }
  return printable(listPath) + ": the image list names " + std::to_string(names) +
         " images but the bundle file holds " + std::to_string(n) + " cameras; the first " +
         std::to_string(n) +
         " names are used (a list of every photo beside a bundle file of the registered ones "
         "shifts the names)";
}

std::vector<std::string> listFilesBeside(const std::string& bundlePath) {
  const std::size_t slash = bundlePath.rfind('/');
  // The folder keeps its slash: "out/bundle.out" splits into "out/" and "bundle.out", and a path
  // without a slash gets an empty folder, so the names below are joined as they are.
  const std::string folder = slash == std::string::npos ? "" : bundlePath.substr(0, slash + 1);
  const std::string base = bundlePath.substr(folder.size());
  std::vector<std::string> found;
  for (const std::string& name :
       {std::string("list.txt"), std::string("bundle.rd.out.list.txt"), base + ".list.txt"}) {
    const std::string path = folder + name;
    struct stat info;
    // For a bundle file named bundle.rd.out the second and third candidates are the same path; the
    // search keeps it from being listed twice.
    if (std::find(found.begin(), found.end(), path) == found.end() &&
        ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      found.push_back(path);
    }
  }
  return found;
}

std::string missingListWarning(const std::string& bundlePath) {
  std::string warning = "no image list given (-l); the cameras get empty names";
  const std::vector<std::string> beside = listFilesBeside(bundlePath);
  if (!beside.empty()) {
    warning += "; beside the bundle file lies " + printable(beside.front()) + " (use -l " +
               printable(beside.front()) + ")";
  }
  return warning;
}

std::string unregisteredWarning(const std::vector<Camera>& cameras) {
  std::vector<std::size_t> unregistered;
  for (std::size_t q = 0; q < cameras.size(); ++q) {
    if (cameras[q].focal == 0.0f) unregistered.push_back(q);
  }
  if (unregistered.empty()) return "";
  std::string warning = std::to_string(unregistered.size()) + " of " +
                        std::to_string(cameras.size()) +
                        " cameras are not registered (focal length 0): ";
  // With 10 unregistered cameras the first 8 are listed by their index from 0, followed by " and 2
  // more".
  const std::size_t shown = std::min(unregistered.size(), kShownCameras);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) warning += ", ";
    warning += std::to_string(unregistered[i]);
  }
  if (shown < unregistered.size()) {
    warning += " and " + std::to_string(unregistered.size() - shown) + " more";
  }
  warning += "; they are clustered like the others";
  return warning;
}

std::vector<std::string> loadBundlerOut(const std::string& bundlePath, const std::string& listPath,
                                        Scene& scene, int threads) {
  BundleFile bundle = openBundleFile(bundlePath);
  // Read before the parse, so that a mistyped or swapped list fails before the time for a large
  // bundle file is spent.
  ImageList list = readImageList(listPath);
  std::vector<std::string> warnings;
  parseBundle(bundle, printable(bundlePath), scene, threads);
  if (!list.warning.empty()) warnings.push_back(list.warning);
  // At most one warning about the number of names results: without a list nameCameras returns an
  // empty string.
  if (listPath.empty()) warnings.push_back(missingListWarning(bundlePath));
  if (std::string warning = nameCameras(scene.cameras, list, listPath); !warning.empty()) {
    warnings.push_back(std::move(warning));
  }
  if (std::string warning = unregisteredWarning(scene.cameras); !warning.empty()) {
    warnings.push_back(std::move(warning));
  }
  return warnings;
}

void ReadOptions::check() const {
  if (bundlePath.empty()) throw InternalError("ReadOptions: no bundle file");
  if (threads < 1) throw InternalError("ReadOptions: threads below 1");
}

std::vector<std::string> loadBundlerOut(const ReadOptions& options, Scene& scene) {
  // Checked before any file is touched; a failure here is an InternalError, a mistake of the
  // calling code and not of the input files.
  options.check();
  return loadBundlerOut(options.bundlePath, options.listPath, scene, options.threads);
}

}  // namespace korvane
