/*
 * Checks how bundle files and their image lists are loaded, which warnings and errors come out,
 * and that places left in the file can be read later. Most tests walk a table of cases and compare
 * messages word for word, so rewording a message means changing the table too. The place tests
 * load one file twice, once keeping the places and once leaving them in the file, and then
 * compare. The identity taken at the first opening is handed to the second reading, which has to
 * refuse a file that changed in between.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "scene/bundle_reader.h"
#include "scene/bundle_test_scene.h"
#include "util/error.h"
#include "util/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The second list mixes trailing columns, a carriage return, empty and blank lines, a leading
// blank and a last line without a line break.
TEST(BundleReader, ImageListTakesTheFirstTokenOfEveryNonBlankLine) {
  EXPECT_EQ(parseImageList("a.jpg\nb.jpg\n"), (std::vector<std::string>{"a.jpg", "b.jpg"}));
  EXPECT_EQ(parseImageList("./k0.jpg 0 660.8\r\n\n  \n ./k1.jpg 0 661\n./k2.jpg"),
            (std::vector<std::string>{"./k0.jpg", "./k1.jpg", "./k2.jpg"}));
  EXPECT_TRUE(parseImageList("").empty());
}

TEST(BundleReader, LoadsNamesAndReturnsTheWarnings) {
  TempDir dir;
  fs::create_directory(dir.path / "scene");
  const std::string bundle = dir.write("scene/b.out", kScene);
  struct Case {
    const char* list;     // nullptr: no list given
    const char* content;  // of scene/<list>; without a list, the name of a file beside the bundle
    const char* warning;  // empty: none
    const char* name1;
  };
  const Case cases[] = {
      {"list.txt", "first.jpg\n",
       "%D/list.txt: the image list names 1 of 2 cameras; the other 1 get empty names", ""},
      {"list.txt", "a\nb\n", "", "b"},
      // Bundler's list of every photo beside a bundle file of the registered ones.
      {"list.txt", "a\nb\nc\n",
       "%D/list.txt: the image list names 3 images but the bundle file holds 2 cameras; the "
       "first 2 names are used (a list of every photo beside a bundle file of the registered "
       "ones shifts the names)",
       "b"},
      {nullptr, nullptr, "no image list given (-l); the cameras get empty names", ""},
      {nullptr, "bundle.rd.out.list.txt",
       "no image list given (-l); the cameras get empty names; beside the bundle file lies "
       "%D/bundle.rd.out.list.txt (use -l %D/bundle.rd.out.list.txt)",
       ""},
      {nullptr, "b.out.list.txt",
       "no image list given (-l); the cameras get empty names; beside the bundle file lies "
       "%D/b.out.list.txt (use -l %D/b.out.list.txt)",
       ""},
  };
  // Puts the scene folder in place of each %D; some messages name it twice, hence the loop.
  auto expand = [&](std::string s) {
    const std::string key = "%D";
    for (std::size_t p; (p = s.find(key)) != std::string::npos;)
      s.replace(p, key.size(), (dir.path / "scene").string());
    return s;
  };
  for (const auto& c : cases) {
    // Files of the previous case must go: a leftover list beside the bundle would turn up in the
    // warning of a case that gives no list.
    for (const auto& entry : fs::directory_iterator(dir.path / "scene")) {
      if (entry.path().filename() != "b.out") fs::remove(entry.path());
    }
    if (c.list) dir.write(std::string("scene/") + c.list, c.content);
    if (!c.list && c.content) dir.write(std::string("scene/") + c.content, "a\nb\n");
    const std::string list = c.list ? (dir.path / "scene" / c.list).string() : "";
    // With an empty path no list is opened, and that is no error.
    EXPECT_EQ(readImageList(list).opened, c.list != nullptr) << list;
    Scene scene;
    const std::vector<std::string> warnings = loadBundlerOut(bundle, list, scene);
    if (*c.warning) {
      EXPECT_EQ(warnings, std::vector<std::string>{expand(c.warning)});
    } else {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    }
    // Fatal on a mismatch, because cameras[1] is read below.
    ASSERT_EQ(scene.cameras.size(), 2u);
    EXPECT_EQ(scene.points.size(), 3u);
    EXPECT_EQ(scene.cameras[1].name, c.name1);
  }
  // With list.txt, bundle.rd.out.list.txt and the bundle's own list all there,
  // the first of them is named.
  for (const char* name : {"list.txt", "bundle.rd.out.list.txt", "b.out.list.txt"})
    dir.write(std::string("scene/") + name, "x\n");
  EXPECT_EQ(listFilesBeside(bundle),
            (std::vector<std::string>{expand("%D/list.txt"), expand("%D/bundle.rd.out.list.txt"),
                                      expand("%D/b.out.list.txt")}));
  // A folder that does not exist yields no files rather than an exception.
  EXPECT_EQ(listFilesBeside("no-such-folder/b.out"), std::vector<std::string>{});
}

// A mistyped -l must not leave every camera nameless without a word.
TEST(BundleReader, UnreadableImageListIsAnError) {
  TempDir dir;
  struct Case {
    const char* list;
    const char* reason;
  };
  // The "." case names the temporary folder itself: it exists, but cannot be read as a list.
  for (const Case& c :
       {Case{"missing.txt", "No such file or directory"}, Case{".", "Is a directory"}}) {
    const std::string list = (dir.path / c.list).string();
    try {
      readImageList(list);
      // Reached only when the call above threw nothing.
      ADD_FAILURE() << "no error for " << c.list;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), list + ": cannot read image list: " + c.reason);
    }
  }
}

// What an image list looks like, against a bundle file given as one and names cut at
// a blank; the names themselves stay the first token of each line.
TEST(BundleReader, ImageListWarnsAboutBlanksAndRefusesABundleFile) {
  TempDir dir;
  const std::string list = (dir.path / "list.txt").string();
  struct Case {
    const char* text;
    const char* warning;  // after the list's name; "" for none, null for the refusal
  };
  // In the case with two bad lines, 1 and 3 hold blanks inside a name: the warning quotes the
  // first and counts the other as "1 more", and the numeric columns after "c d e.jpg" do not hide
  // its blanks. The last two cases show that a bundle file is refused by its header line, and also
  // without one when it starts with two counts and camera numbers.
  const Case cases[] = {
      {"a.jpg\nb.jpg\n", ""},
      {"./k0.jpg 0 660.8\r\n./k1.jpg 0 -1e3\n", ""},  // Bundler's columns after the name
      {"\n  \n", ""},
      {"1\n2\n3\n", ""},  // names that are numbers, but no count line
      {"a.jpg\nmy photo.jpg\n",
       ": line 2: 'my photo.jpg' holds a blank; the image name read is 'my' (a name cannot hold "
       "a blank: rename the image)"},
      {"x y.jpg\r\nb.jpg\nc d e.jpg 0 5\n",
       ": line 1: 'x y.jpg' holds a blank; the image name read is 'x' (and on 1 more lines) (a "
       "name cannot hold a blank: rename the image)"},
      {"# Bundle file v0.3\n", nullptr},
      {"2 3\n1 0 0\n1 0 0 1 0 0\n", nullptr},
  };
  for (const Case& c : cases) {
    writeText(list, c.text);
    try {
      const ImageList read = readImageList(list);
      // Has to come before the next check, which dereferences the pointer; a null warning stands
      // for a refusal, so getting here with one is a failure.
      ASSERT_NE(c.warning, nullptr) << "no refusal of " << c.text;
      // Without a warning the whole string is empty; the list's name is not left standing alone.
      EXPECT_EQ(read.warning, *c.warning ? list + c.warning : "") << c.text;
      EXPECT_EQ(read.names, parseImageList(c.text));
    } catch (const Error& e) {
      EXPECT_EQ(c.warning, nullptr) << e.what();
      EXPECT_EQ(e.what(),
                list + ": looks like a bundle file, not an image list; swapped -i and -l?");
    }
  }
}

TEST(BundleReader, WarnsAboutUnregisteredCameras) {
  struct Case {
    int cameras;
    std::vector<int> unregistered;
    const char* warning;
  };
  // At most eight camera numbers are listed. In the last case 10 cameras are unregistered, so 0 to
  // 7 are written out and 9 and 11 become "2 more".
  const Case cases[] = {
      {3, {}, ""},
      {3,
       {1},
       "1 of 3 cameras are not registered (focal length 0): 1; they are clustered like "
       "the others"},
      {12,
       {0, 1, 2, 3, 4, 5, 6, 7, 9, 11},
       "10 of 12 cameras are not registered (focal length 0): 0, 1, 2, 3, 4, 5, 6, 7 and 2 more; "
       "they are clustered like the others"},
  };
  for (const Case& c : cases) {
    std::vector<Camera> cameras(c.cameras);
    for (Camera& camera : cameras) camera.focal = 700.0f;
    for (int q : c.unregistered) cameras[q].focal = 0.0f;
    EXPECT_EQ(unregisteredWarning(cameras), c.warning);
  }
  // loadBundlerOut returns it after the list's warnings.
  TempDir dir;
  std::string text = kScene;
  // The search text is 7 characters long. Zeroing that focal length makes camera 1 the
  // unregistered one in the message expected below.
  text.replace(text.find("600 0 0"), 7, "0 0 0");
  const std::string bundle = dir.write("b.out", text);
  Scene scene;
  EXPECT_EQ(loadBundlerOut(bundle, "", scene),
            (std::vector<std::string>{
                "no image list given (-l); the cameras get empty names",
                "1 of 2 cameras are not registered (focal length 0): 1; they are clustered like "
                "the others"}));
}

TEST(BundleReader, PlacesLeftInTheFileAreReadBackAsAOnePassReadingKeepsThem) {
  // More points than a chunk, so that side-by-side chunks and the last points read
  // one by one both take the second reading; views of varied counts and places.
  std::ostringstream text;
  text << "# Bundle file v0.3\n3 20000\n";
  // Five lines per camera: the focal length with two distortion terms, three rows of the rotation
  // and the translation.
  for (int c = 0; c < 3; ++c) text << "500 0 0\n1 0 0\n0 1 0\n0 0 1\n0 0 " << c << "\n";
  // Point p has p % 3 + 1 views, each given as camera, key, x and y. Point 4 has two: camera 0
  // with key 4 at (4.25, -0.5) and camera 1 with key 5 at (4.25, -1.5).
  for (int p = 0; p < 20000; ++p) {
    text << p << " 0.5 -1\n1 2 3\n" << p % 3 + 1;
    for (int v = 0; v <= p % 3; ++v)
      text << " " << v << " " << p + v << " " << p % 97 << ".25 -" << v << ".5";
    text << "\n";
  }
  TempDir dir;
  const fs::path path = dir.path / "b.out";
  writeText(path, text.str());
  // The result must not depend on whether one thread or several read the file.
  for (int threads : {1, 4}) {
    Scene kept;
    BundleFile file = openBundleFile(path.string());
    parseBundle(file, "b.out", kept, threads);
    // Without places in the reference the comparison would prove nothing.
    ASSERT_TRUE(kept.placesRead);
    Scene lean;
    BundleFile again = openBundleFile(path.string());
    parseBundle(again, "b.out", lean, threads, PlaceReading::LeftInFile);
    // After the first reading the points and the cameras' point lists are complete; just the
    // places are missing.
    EXPECT_FALSE(lean.placesRead);
    EXPECT_TRUE(lean.places.empty());
    ASSERT_EQ(lean.points.size(), kept.points.size());
    EXPECT_EQ(lean.cameras[1].points, kept.cameras[1].points);
    // The identity belongs to the opening that filled `lean`, which ties this second reading to
    // the same state of the file.
    readBundlePlaces(path.string(), again.identity, "b.out", lean, threads);
    EXPECT_TRUE(lean.placesRead);
    // Holds the running sum of the view counts: the first three points have 1, 2 and 3 views, so
    // it starts 0, 1, 3, 6.
    EXPECT_EQ(lean.viewStart, kept.viewStart);
    ASSERT_EQ(lean.places.size(), kept.places.size());
    for (std::size_t v = 0; v < kept.places.size(); ++v) {
      ASSERT_EQ(lean.places[v].key, kept.places[v].key) << v;
      ASSERT_EQ(lean.places[v].x, kept.places[v].x) << v;
      ASSERT_EQ(lean.places[v].y, kept.places[v].y) << v;
    }
  }
}

// The text of a bundle file of 3 cameras and `npoints` points with views of varied
// counts and places.
std::string rangedBundle(int npoints) {
  // FileChangedBetweenTwoRangesIsReportedAsAtTheWholeReading searches this text for the exact
  // lines of point 19990, so a change of the layout here has to be made there as well.
  std::ostringstream text;
  text << "# Bundle file v0.3\n3 " << npoints << "\n";
  for (int c = 0; c < 3; ++c) text << "500 0 0\n1 0 0\n0 1 0\n0 0 1\n0 0 " << c << "\n";
  for (int p = 0; p < npoints; ++p) {
    text << p << " 0.5 -1\n1 2 3\n" << p % 3 + 1;
    for (int v = 0; v <= p % 3; ++v)
      text << " " << v << " " << p + v << " " << p % 97 << ".25 -" << v << ".5";
    text << "\n";
  }
  return text.str();
}

TEST(BundleReader, PlacesReadInRangesAreThoseOfTheWholeReading) {
  // Chunks read side by side and points read one by one both make spans.
  TempDir dir;
  const fs::path path = dir.path / "b.out";
  writeText(path, rangedBundle(20000));
  Scene kept;
  BundleFile file = openBundleFile(path.string());
  parseBundle(file, "b.out", kept, 2);
  // No limit, one per span, and ranges of a few spans.
  for (std::uint64_t limit : {std::uint64_t{1} << 40, std::uint64_t{1}, std::uint64_t{300000}}) {
    SCOPED_TRACE(limit);
    Scene lean;
    BundleFile again = openBundleFile(path.string());
    parseBundle(again, "b.out", lean, 3, PlaceReading::LeftInFile);
    // The bounds are indices into pointSpans, and range k covers the spans from bounds[k] up to
    // but not including bounds[k + 1].
    const std::vector<std::size_t> bounds = placeRangeBounds(lean, limit);
    ASSERT_GE(bounds.size(), 2u);
    EXPECT_EQ(bounds.front(), 0u);
    EXPECT_EQ(bounds.back(), lean.pointSpans.size());
    // A span is not split: under a limit of one byte each span still makes a range of its own,
    // which gives one bound more than there are spans.
    if (limit == 1) {
      EXPECT_EQ(bounds.size(), lean.pointSpans.size() + 1);
    }
    PlacesReader reader = openBundlePlaces(path.string(), again.identity, "b.out", lean);
    // The point at which the next range must start. Together with the final check for 20000 it
    // shows that the ranges follow each other without gap or overlap.
    int next = 0;
    // One object serves all the ranges; each reading refills it, so the places have to be compared
    // before the next one.
    PlaceRange range;
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
      readPlaceRange(reader, lean, bounds[k], bounds[k + 1], 2, range);
      ASSERT_EQ(range.first, next);
      // At limit 1 even a single span is over the limit, so the size is checked only for the limit
      // that splits the file into larger ranges.
      if (bounds.size() > 2 && limit > 1) {
        EXPECT_LE(placeRangeBytes(lean, range.first, range.end), limit);
      }
      for (int p = range.first; p < range.end; ++p) {
        // Both calls take the point's number in the whole scene, not its offset within the range.
        const ViewPlace* a = placesOf(range, static_cast<std::size_t>(p));
        const ViewPlace* b = placesOf(kept, static_cast<std::size_t>(p));
        for (std::size_t v = 0; v < viewsOf(kept, static_cast<std::size_t>(p)).size(); ++v) {
          ASSERT_EQ(a[v].key, b[v].key) << p;
          ASSERT_EQ(a[v].x, b[v].x) << p;
          ASSERT_EQ(a[v].y, b[v].y) << p;
        }
      }
      next = range.end;
    }
    EXPECT_EQ(next, 20000);
  }
}

TEST(BundleReader, FileChangedBetweenTwoRangesIsReportedAsAtTheWholeReading) {
  struct Case {
    const char* name;
    bool keepTime;  // rewritten with its modification time put back
    const char* reason;
  };
  const Case cases[] = {{"rewritten", false, "its modification time changed"},
                        {"rewritten, time kept", true, "point 19990 is not the one read first"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path / "b.out";
    const std::string text = rangedBundle(20000);
    writeText(path, text);
    Scene lean;
    BundleFile file = openBundleFile(path.string());
    parseBundle(file, "b.out", lean, 2, PlaceReading::LeftInFile);
    // One range per span, so that reading the first leaves the others, with point 19990 among
    // them, for after the change.
    const std::vector<std::size_t> bounds = placeRangeBounds(lean, 1);
    PlacesReader reader = openBundlePlaces(path.string(), file.identity, "b.out", lean);
    PlaceRange range;
    // Read while the file is still intact, so the reader is already in use when the file changes.
    readPlaceRange(reader, lean, bounds[0], bounds[1], 2, range);
    // A view of point 19990 (in the last range) now names another camera.
    std::string changed = text;
    // 19990 % 3 is 1, so the point has two views: the text found ends with the count 2 and camera
    // 0 of the first view.
    const std::string from = "\n19990 0.5 -1\n1 2 3\n2 0 ";
    const std::size_t at = changed.find(from);
    ASSERT_NE(at, std::string::npos);
    // The second character from the end of the match is that camera's digit. Replacing one digit
    // by another keeps the file's size and all offsets, so only the time stamp or the content can
    // give the change away.
    changed[at + from.size() - 2] = '1';
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Apart from the time kept, a later time stamp than the first one's.
    const timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 5, 0}};
    writeText(path, changed);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    // Set after the writing, which itself updates the time. The time 5 seconds later makes the
    // stamps differ even if both writings fall into one tick of the file system's clock; the
    // original time leaves only the content to tell.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), c.keepTime ? times : later, 0), 0);
    try {
      for (std::size_t k = 1; k + 1 < bounds.size(); ++k)
        readPlaceRange(reader, lean, bounds[k], bounds[k + 1], 2, range);
      ADD_FAILURE() << "the change went unseen";
    } catch (const Error& e) {
      // The message starts with the display name passed to openBundlePlaces, not with the path.
      EXPECT_EQ(std::string(e.what()),
                std::string("b.out: the file changed during the run (") + c.reason +
                    "), so its second reading would not match the first; run again once it "
                    "stays as it is");
    }
  }
}

TEST(BundleReader, MissingBundleFileNamesTheReason) {
  Scene scene;
  try {
    loadBundlerOut("/nonexistent/b.out", "", scene);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "/nonexistent/b.out: cannot read bundle file: No such file or directory");
  }
}

TEST(BundleReader, ReadsTheRealReconstructions) {
  const std::string data = std::string(KORVANE_SOURCE_DIR) + "/../shared/data/";
  // The data lies outside the repository, so its absence skips the test. Once the folder is there,
  // each file in the table is expected in it.
  if (!fs::exists(data)) GTEST_SKIP() << "no real reconstructions beside the repository";
  struct Case {
    const char* bundle;
    const char* list;
    std::size_t cameras, points;
    const char* name1;
    std::size_t warnings;  // kermit has two cameras Bundler could not register
  };
  const Case cases[] = {
      {"real-kermit/bundle.out", "real-kermit/list.txt", 11, 631, "./kermit001.jpg", 1},
      {"real-platypus/bundle.out", "real-platypus/list.txt", 6, 3217, "", 0},
      {"real-dronarch/bundle.rd.out", "real-dronarch/list.txt", 134, 10950, "", 0},
  };
  for (const auto& c : cases) {
    Scene scene;
    EXPECT_EQ(loadBundlerOut(data + c.bundle, data + c.list, scene).size(), c.warnings) << c.bundle;
    const std::vector<Camera>& cameras = scene.cameras;
    const std::vector<Point3D>& points = scene.points;
    EXPECT_EQ(cameras.size(), c.cameras);
    EXPECT_EQ(points.size(), c.points);
    // An empty name1 here means that the name is not checked, unlike in
    // LoadsNamesAndReturnsTheWarnings, where it is the expected name.
    if (*c.name1) {
      EXPECT_EQ(cameras[1].name, c.name1);
    }
    // One entry per point plus a closing one, which equals the total number of views.
    ASSERT_EQ(scene.viewStart.size(), points.size() + 1);
    EXPECT_EQ(scene.viewStart.back(), scene.views.size());
  }
}

}  // namespace
}  // namespace korvane
