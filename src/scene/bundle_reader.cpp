#include "scene/bundle_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "scene/bundle_tokens.h"
#include "util/error.h"

namespace korvane {
namespace {

using bundle_text::isBlank;

// The whole content of a file, or nullopt with errno set.
std::optional<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    data.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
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

}  // namespace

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

std::string readBundleFile(const std::string& bundlePath) {
  std::optional<std::string> bundle = readFile(bundlePath);
  if (!bundle) {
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
  other.fd = -1;
}

BundleFile& BundleFile::operator=(BundleFile&& other) noexcept {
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
  if (file.fd < 0) failToRead(bundlePath, errno);
  struct stat st {};
  if (::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode))
    file.size = static_cast<std::size_t>(st.st_size);
  file.identity = fileIdentity(file.fd, bundlePath);
  file.head.resize(std::min(kBundleReadBytes, file.size > 0 ? file.size : kBundleReadBytes));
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
  list.opened = true;
  list.names = parseImageList(*text);
  return list;
}

std::string nameCameras(std::vector<Camera>& cameras, ImageList& list,
                        const std::string& listPath) {
  const std::size_t names = list.names.size();
  const std::size_t n = cameras.size();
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
  const std::string folder = slash == std::string::npos ? "" : bundlePath.substr(0, slash + 1);
  const std::string base = bundlePath.substr(folder.size());
  std::vector<std::string> found;
  for (const std::string& name :
       {std::string("list.txt"), std::string("bundle.rd.out.list.txt"), base + ".list.txt"}) {
    const std::string path = folder + name;
    struct stat info;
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
  ImageList list = readImageList(listPath);
  std::vector<std::string> warnings;
  parseBundle(bundle, printable(bundlePath), scene, threads);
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
  options.check();
  return loadBundlerOut(options.bundlePath, options.listPath, scene, options.threads);
}

}  // namespace korvane
