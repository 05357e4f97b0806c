// The bundle reader and the image-list parser on arbitrary bytes: they must
// either accept a consistent scene or throw one printable line naming the file,
// and a file with CRLF line endings must read exactly like its LF form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_checks.h"
#include "scene/bundle_reader.h"
#include "util/error.h"

namespace {

using namespace korvane;
using korvane::fuzz::check;

// The scene, or the error message with an empty scene.
std::string read(std::string_view text, Scene& scene) {
  try {
    parseBundle(text, "fuzz.out", scene);
  } catch (const Error& e) {
    scene = Scene{};
    return e.what();
  }
  return {};
}

// The same reading with the point blocks in chunks of one or two points, the text all
// at once on three threads or streamed a few bytes at a time on one (the windows read
// their chunks as the whole text does, and threads for every window of a few bytes
// would slow the fuzzing down).
std::string readInChunks(std::string_view text, std::size_t chunk, std::size_t window,
                         Scene& scene) {
  try {
    parseBundle(text, "fuzz.out", scene, window == static_cast<std::size_t>(-1) ? 3 : 1, chunk,
                window);
  } catch (const Error& e) {
    scene = Scene{};
    return e.what();
  }
  return {};
}

std::string withCrlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Scene scene;
  const std::string error = read(text, scene);
  if (error.empty()) {
    fuzz::checkScene(scene);
  } else {
    fuzz::checkMessage(error, "fuzz.out: ");
  }

  const std::size_t whole = static_cast<std::size_t>(-1);
  const std::size_t readings[][2] = {{1, whole}, {2, whole}, {1, 2}, {2, 7}, {1, 64}};
  for (const auto& [chunk, window] : readings) {
    Scene chunked;
    const std::string chunkedError = readInChunks(text, chunk, window, chunked);
    check(chunkedError == error,
          "reading in chunks changes the error: '" + error + "' vs '" + chunkedError + "'");
    check(fuzz::sameScene(scene, chunked), "reading in chunks changes the scene");
  }

  Scene crlfScene;
  const std::string crlfError = read(withCrlf(text), crlfScene);
  check(crlfError == error, "CRLF changes the error: '" + error + "' vs '" + crlfError + "'");
  check(fuzz::sameScene(scene, crlfScene), "CRLF changes the scene");

  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  const std::vector<std::string> names = parseImageList(text);
  check(names.size() <= lines, "more names than lines");
  for (const std::string& name : names) {
    check(!name.empty(), "empty name");
    for (char c : name) {
      check(c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f',
            "name holds white space");
    }
  }
  check(parseImageList(withCrlf(text)) == names, "CRLF changes the image names");
  return 0;
}
