#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scene/scene.h"
#include "util/input_guard.h"

namespace korvane {

// Parses the text of a bundle file (v0.3) into `scene`, which must be empty.
// `name` is the file name used in error messages. Throws Error naming the file,
// the line and the camera, point or view for counts below 2, a body that ends
// early, a field that is not a number of its kind or is out of range, and a view
// whose camera index is not one of the file's cameras.
void parseBundle(std::string_view text, const std::string& name, Scene& scene);

// Blocks of this many points are read side by side.
inline constexpr std::size_t kBundleChunkPoints = 8192;

// The same, with the point blocks read in chunks of chunkPoints points on up to
// `threads` threads, and the text taken in windowBytes at a time as a file is read
// (all at once by default): the same scene, or the same error, as the reading above.
void parseBundle(std::string_view text, const std::string& name, Scene& scene, int threads,
                 std::size_t chunkPoints = kBundleChunkPoints,
                 std::size_t windowBytes = static_cast<std::size_t>(-1));

// A bundle file is read this many bytes at a time, and parsed in windows of at least
// kBundleWindowBytes, or kBundleWindowBytesPerThread per thread if that is more.
inline constexpr std::size_t kBundleReadBytes = std::size_t{4} << 20;
inline constexpr std::size_t kBundleWindowBytes = std::size_t{64} << 20;
inline constexpr std::size_t kBundleWindowBytesPerThread = std::size_t{8} << 20;

// A bundle file open for reading, its first bytes already read so that a file that
// cannot be read fails at the opening. Move-only; closes the file when destroyed.
struct BundleFile {
  std::string path;
  int fd = -1;
  std::size_t size = 0;   // of a regular file; 0 when not known
  std::string head;       // the bytes read at the opening
  FileIdentity identity;  // the file's state at the opening

  BundleFile() = default;
  BundleFile(BundleFile&& other) noexcept;
  BundleFile& operator=(BundleFile&& other) noexcept;
  BundleFile(const BundleFile&) = delete;
  BundleFile& operator=(const BundleFile&) = delete;
  ~BundleFile();
};

// Opens the bundle file at bundlePath and reads its first bytes. Throws Error naming
// the file and the reason when it cannot be read.
BundleFile openBundleFile(const std::string& bundlePath);

// Fills up to `size` bytes at `into` with the next bytes of the file; 0 at its end.
// Throws Error as openBundleFile does.
std::size_t readBundleBytes(BundleFile& file, char* into, std::size_t size);

// What a reading does with the views' places (Scene::places).
enum class PlaceReading {
  Kept,        // kept in the scene
  LeftInFile,  // read, checked and dropped (Scene::placesRead false); a Refill brings them
  Refill,      // a second reading into the scene a LeftInFile reading made: every camera
               // and point is checked against it and the places are filled in
};

// parseBundle on the text of an open bundle file, streamed: the file is read a window at
// a time and never held whole; the same scene, or the same error, as parseBundle of its
// text, but for two kinds of file given in place of a bundle file: the error on a
// binary one is that of binaryFileError, which shows none of its bytes, and an error
// on the counts gets the hint of notABundleHint.
// A Refill that meets cameras, points or views other than the scene's throws Error
// naming the file and saying that it changed during the run.
void parseBundle(BundleFile& file, const std::string& name, Scene& scene, int threads,
                 PlaceReading places = PlaceReading::Kept);

// The second reading of a bundle file whose first one (of the file as `first` found
// it) left the views' places in it: opens the file at bundlePath again and fills the
// places of `scene`, on up to `threads` threads. Throws Error naming the file and
// saying that it changed during the run when it is another file, or the same in
// another state, or holds cameras, points or views other than the scene's.
void readBundlePlaces(const std::string& bundlePath, const FileIdentity& first,
                      const std::string& name, Scene& scene, int threads);

// The places of the views of points [first, end), in the order of points and views.
struct PlaceRange {
  int first = 0;
  int end = 0;
  std::vector<ViewPlace> places;
  std::vector<std::size_t> start;  // per point of the range and one more: where its places start
};

// The places of point p's views; p must lie in the range.
inline const ViewPlace* placesOf(const PlaceRange& range, std::size_t p) {
  return range.places.data() + range.start[p - static_cast<std::size_t>(range.first)];
}

// The second reading of a bundle file taken in ranges of points, for a scene whose
// places are too many to hold at once: the file opened again, its counts and cameras
// checked against the scene's.
struct PlacesReader {
  BundleFile file;
  std::string name;
  FileIdentity first;  // the file's state at the first reading
};

// Opens the bundle file at bundlePath again and checks it as readBundlePlaces does, up
// to its point blocks; the scene must have its places left in the file. Throws Error
// naming the file and saying that it changed during the run.
PlacesReader openBundlePlaces(const std::string& bundlePath, const FileIdentity& first,
                              const std::string& name, Scene& scene);

// Memory that the places of points [first, end) take when read (PlaceRange).
std::uint64_t placeRangeBytes(const Scene& scene, int first, int end);

// The scene's point spans grouped, in file order, into ranges whose places take at most
// limitBytes each (a span above it alone is a range of its own): the index of the first
// span of every range, then the span count. A scene without spans gives {0, 0}.
std::vector<std::size_t> placeRangeBounds(const Scene& scene, std::uint64_t limitBytes);

// Reads the places of the point spans [spanFirst, spanEnd) into `range`, replacing what
// it held, the spans side by side on up to `threads` threads; every point is checked
// against the scene and the file against its first state, so a file changed since the
// first reading, also between two ranges, is the Error of readBundlePlaces.
void readPlaceRange(PlacesReader& reader, const Scene& scene, std::size_t spanFirst,
                    std::size_t spanEnd, int threads, PlaceRange& range);

// The error, naming `path`, for a file that does not read as a bundle file and whose
// first bytes `head` hold a zero byte (no text does), with the -colmap folder for a
// file of a COLMAP model; else empty.
std::string binaryFileError(std::string_view head, const std::string& path);

// For a file at `path` whose counts cannot be read from its first bytes `head`: a
// hint, starting "; ", when it looks like an image list (given as -i by mistake) or is
// a file of a COLMAP model; else (and for counts that read) empty.
std::string notABundleHint(std::string_view head, const std::string& path);

// The image names of a list: the first token of every non-blank line, in order.
std::vector<std::string> parseImageList(std::string_view text);

// Where the reconstruction comes from.
struct ReadOptions {
  std::string bundlePath;  // the bundle file (v0.3); required
  std::string listPath;    // the image list; empty when there is none
  int threads = 1;         // threads reading the point blocks; the scene does not depend on it

  // Throws InternalError when no bundle file is named or threads is below 1.
  void check() const;
};

// The whole content of the bundle file at bundlePath (for small files and tools). Throws Error
// naming the file and the reason when it cannot be read.
std::string readBundleFile(const std::string& bundlePath);

// An image list as read, before it names any camera.
struct ImageList {
  bool opened = false;             // a list was given (and read)
  std::vector<std::string> names;  // parseImageList of its text
  std::string warning;  // without a prefix, for lines whose name is cut at a blank; or empty
};

// Whether `text` looks like a bundle file rather than an image list: Bundler's header,
// or a count line of two whole numbers followed by lines of numbers only.
bool looksLikeBundleFile(std::string_view text);

// Reads the image list at listPath; an empty path gives an empty list that was not
// opened. Throws Error naming the file and the reason when it cannot be read: a
// mistyped name must not leave every camera nameless; and when it looks like a
// bundle file (its header, or lines of numbers only), given as -l by mistake.
ImageList readImageList(const std::string& listPath);

// Moves the list's names onto the cameras in order (a longer list's surplus stays
// unused). Returns the warning, without a prefix, when an opened list names fewer
// images than there are cameras, or more (Bundler's list.txt of every photo beside
// a bundle file of the registered ones, which shifts the names); else empty.
std::string nameCameras(std::vector<Camera>& cameras, ImageList& list, const std::string& listPath);

// The image lists that lie beside the bundle file at bundlePath, of list.txt,
// bundle.rd.out.list.txt and <bundle file name>.list.txt, in that order.
std::vector<std::string> listFilesBeside(const std::string& bundlePath);

// The warning, without a prefix, for a run without an image list: the names stay
// empty; names the first list found beside the bundle file, if any.
std::string missingListWarning(const std::string& bundlePath);

// How many cameras the warning about unregistered cameras names.
constexpr std::size_t kShownCameras = 8;

// The warning, without a prefix, naming the cameras whose focal length is 0
// (Bundler writes a camera it could not register as all zeros), the first
// kShownCameras by number; empty when there is none.
std::string unregisteredWarning(const std::vector<Camera>& cameras);

// openBundleFile, readImageList, parseBundle and nameCameras in that order, into
// `scene`, which must be empty, then the list's warning about names with a blank,
// the checks of missingListWarning (without a list) and unregisteredWarning. Prints nothing:
// returns the warnings, without a prefix, in that order. Throws Error as those do. The point blocks
// are read on up to `threads` threads.
std::vector<std::string> loadBundlerOut(const std::string& bundlePath, const std::string& listPath,
                                        Scene& scene, int threads = 1);

// loadBundlerOut on the paths of `options` (which must pass check()).
std::vector<std::string> loadBundlerOut(const ReadOptions& options, Scene& scene);

}  // namespace korvane
