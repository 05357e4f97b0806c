/*
 * Checks parseBundle on texts built in memory: what it puts in the Scene, and the exact message of
 * the Error it throws. Small helpers either hand back the scene or turn the outcome into a string.
 * The two longest tests take a plain reading as the expected result and repeat it with other chunk
 * and window sizes, comparing the scenes field by field only where the text has no error. Threaded
 * and streamed readings are thus held to the plain one, which the earlier tests pin to literal
 * values.
 */
#include "scene/bundle_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "scene/bundle_test_scene.h"
#include "util/error.h"
#include "util/test_support.h"

namespace korvane {
namespace {

// The scene, or the error, of a reading in chunks of `chunk` points on four threads,
// the text handed over `window` bytes at a time.
std::string readInChunks(const std::string& text, std::size_t chunk, std::size_t window,
                         Scene& scene) {
  try {
    parseBundle(text, "b.out", scene, 4, chunk, window);
  } catch (const Error& e) {
    return e.what();
  }
  // The same words as errorOf returns on success, so the two results can be compared directly.
  return "no error";
}

// Leaves threads, chunk and window at parseBundle's defaults: this is the plain reading that the
// chunked ones are measured against. An Error passes through, so a test calling it directly fails
// on a refused text.
Scene parse(const std::string& text) {
  Scene scene;
  parseBundle(text, "b.out", scene);
  return scene;
}

// The scene is discarded, so a test that needs both the outcome and the contents calls parse as
// well. Exceptions other than Error are not caught and fail the test.
std::string errorOf(const std::string& text) {
  try {
    parse(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(BundleReader, ReadsCamerasPointsAndObservations) {
  const Scene s = parse(kScene);
  ASSERT_EQ(s.cameras.size(), 2u);
  ASSERT_EQ(s.points.size(), 3u);
  const Camera& c1 = s.cameras[1];
  EXPECT_EQ(c1.id, 1);
  EXPECT_EQ(c1.focal, 600.0f);
  // The file gives no centre, only R and T, and C is -R^T T. The rows (0 1 0), (-1 0 0), (0 0 1)
  // with T = (1, 2, 3) give R^T T = (-2, 1, 3), hence (2, -1, -3).
  EXPECT_EQ(c1.C, (std::array<float, 3>{2, -1, -3}));
  EXPECT_EQ(s.cameras[0].k2, -0.01f);
  EXPECT_EQ(s.points[0].y, -1.5e-3f);
  EXPECT_EQ(s.points[0].r, 255);
  ASSERT_EQ(viewsOf(s, 0).size(), 2u);
  EXPECT_EQ(viewsOf(s, 0)[1].camera, 1);
  // Three points give four entries, one more than there are points.
  ASSERT_EQ(s.viewStart.size(), 4u);
  EXPECT_EQ(placesOf(s, 0)[1].key, 7);
  EXPECT_EQ(placesOf(s, 0)[0].x, 1.5f);
  EXPECT_EQ(s.cameras[0].points, (std::vector<int>{0, 2}));
  // A camera named twice by one point gets two entries.
  EXPECT_EQ(c1.points, (std::vector<int>{0, 1, 1}));
}

TEST(BundleReader, LayoutDoesNotMatter) {
  std::string oneLine = kScene;
  // A header line lasts until its line feed, so the rewriting starts after it. Otherwise the
  // counts would be joined to the '#' line and lost with it.
  const std::size_t header = oneLine.find('\n') + 1;
  for (std::size_t i = header; i < oneLine.size(); ++i) {
    if (oneLine[i] == '\n') oneLine[i] = ' ';
  }
  std::string perLine = kScene;
  for (std::size_t i = header; i < perLine.size(); ++i) {
    if (perLine[i] == ' ') perLine[i] = '\n';
  }
  std::string crlf;
  for (char c : std::string(kScene)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const Scene reference = parse(kScene);
  // The last text puts two more header lines in front, so three are passed over before the counts.
  for (const std::string& text : {oneLine, perLine, crlf, "#a\n#b\n" + std::string(kScene)}) {
    const Scene s = parse(text);
    ASSERT_EQ(s.cameras.size(), 2u);
    EXPECT_EQ(s.cameras[1].points, reference.cameras[1].points);
    EXPECT_EQ(viewsOf(s, 2).size(), 1u);
    EXPECT_EQ(s.points[0].y, reference.points[0].y);
  }
}

// Values too small for a float read as the nearest one, zero of their sign; only
// values too large are refused.
TEST(BundleReader, FloatsTakeTheNearestSinglePrecisionValue) {
  // Completes camera 0 after its focal length with 14 numbers (two for distortion, nine for
  // rotation, three for translation), then gives the whole of camera 1, since a file needs at
  // least two cameras.
  const std::string rest = " 0 0 1 0 0 0 1 0 0 0 1 0 0 0\n1 0 0 1 0 0 0 1 0 0 0 1 0 0 0\n";
  struct Case {
    const char* token;
    float value;
  };
  // The value decides, not the written exponent alone. In 0.0001e39 the leading digit stands at
  // 10^-4, and -4 + 39 = 35 is in range; 12345678901234567890e-99999999999 starts at 10^19 and
  // still ends far below the smallest float.
  const Case cases[] = {
      {"1e-46", 0.0f},
      {"-1e-50", -0.0f},
      {"0.00000000000000000000000000000000000000000000001", 0.0f},
      {"12345678901234567890e-99999999999", 0.0f},
      {"1e-45", std::numeric_limits<float>::denorm_min()},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"0.0001e39", 1e35f},
      {"0e99999", 0.0f},
  };
  for (const auto& c : cases) {
    const Scene s = parse("2 2\n" + std::string(c.token) + rest + "0 0 0 1 2 3 0\n0 0 0 1 2 3 0\n");
    EXPECT_EQ(s.cameras[0].focal, c.value) << c.token;
    // -0.0f == 0.0f holds, so the comparison above would let a lost minus sign pass.
    EXPECT_EQ(std::signbit(s.cameras[0].focal), std::signbit(c.value)) << c.token;
  }
  EXPECT_EQ(
      errorOf("2 2\n-1e40" + rest),
      "b.out: line 2: camera 0: its focal length '-1e40' is out of the single-precision range");
}

TEST(BundleReader, CamerasWithoutObservationsAndEmptyPoints) {
  // Point 0 has a view count of 0, and the only view of point 1 is by camera 2. Cameras 0 and 1
  // are named by no point, yet they keep their index and get empty lists.
  const Scene s = parse(
      "3 2\n"
      "1 0 0 1 0 0 0 1 0 0 0 1 0 0 0\n1 0 0 1 0 0 0 1 0 0 0 1 0 0 0\n"
      "1 0 0 1 0 0 0 1 0 0 0 1 0 0 0\n"
      "0 0 0 1 2 3 0\n0 0 0 1 2 3 1 2 0 0 0\n");
  EXPECT_TRUE(s.cameras[0].points.empty());
  EXPECT_TRUE(s.cameras[1].points.empty());
  EXPECT_TRUE(viewsOf(s, 0).empty());
  EXPECT_EQ(s.cameras[2].points, (std::vector<int>{1}));
}

TEST(BundleReader, RefusesBrokenFiles) {
  const std::string cam = "1 0 0 1 0 0 0 1 0 0 0 1 0 0 0\n";
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"", "b.out: no camera and point counts (the file is empty)"},
      {"# Bundle file v0.3\n",
       "b.out: no camera and point counts (the file holds only header lines)"},
      {"\n# Bundle file v0.3\n2 2\n",
       "b.out: line 2: counts: expected an integer for its camera count, found '#'"},
      {"1 5\n", "b.out: 1 cameras and 5 points: at least 2 of each are needed"},
      {"5 1\n", "b.out: 5 cameras and 1 points: at least 2 of each are needed"},
      {"-3 4\n", "b.out: -3 cameras and 4 points: at least 2 of each are needed"},
      {"2\n", "b.out: line 1: counts: file ends before its point count"},
      {"2000000000 2\n1 0 0\n", "b.out: line 2: camera 0: file ends before its rotation"},
      {"2 2\n" + cam + "1 0 0 1 0", "b.out: line 3: camera 1: file ends before its rotation"},
      {"2 2\n" + cam + cam + "0 0 0 1 2 3 2 0 1 5 5 1",
       "b.out: line 4: point 0, view 1: file ends before its key"},
      {"2 2\n" + cam + cam + "0 0 0 1 2", "b.out: line 4: point 0: file ends before its blue"},
      {"2 2\n" + cam + cam + "0 0 0 1.5 2 3 0\n",
       "b.out: line 4: point 0: expected an integer for its red, found '1.5'"},
      {"2 2\n" + cam + cam + "0 0 0 1 2 3 0\n0 0 0 1 2 3 1 2 0 0 0\n",
       "b.out: line 5: point 1, view 0: camera index 2 out of range (2 cameras)"},
      {"2 2\n" + cam + cam + "0 0 0 1 2 3 1 -1 0 0 0\n",
       "b.out: line 4: point 0, view 0: camera index -1 out of range (2 cameras)"},
      {"2 2\nnan" + cam.substr(1),
       "b.out: line 2: camera 0: expected a number for its focal length, found 'nan'"},
      {"2 2\n1 0 0 1 inf",
       "b.out: line 2: camera 0: expected a number for its rotation, found 'inf'"},
      {"2 2\n1 0 0 1e39",
       "b.out: line 2: camera 0: its rotation '1e39' is out of the single-precision range"},
      {"2 2\n1 0 0 0x1p3",
       "b.out: line 2: camera 0: expected a number for its rotation, found '0x1p3'"},
      {"2 2\n1 0 ab\x01\xff",
       "b.out: line 2: camera 0: expected a number for its k2, found 'ab\\x01\\xff'"},
      {"2 2\n" + cam + cam + "0 0 0 1 2 3 99999999999\n",
       "b.out: line 4: point 0: its view count '99999999999' is out of range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(c.text), c.message) << c.text;
    // Streamed in pieces of a few bytes, the file ends, or a token breaks, at a border.
    for (std::size_t window : {1, 2, 3, 5, 8, 13}) {
      // A new scene for each reading, so nothing that a refused one may leave behind reaches the
      // next.
      Scene scene;
      EXPECT_EQ(readInChunks(c.text, 1, window, scene), c.message) << window << " " << c.text;
    }
  }
}

// Windows of every size from one byte put the window's border anywhere in a record:
// inside a token, between the tokens of a view, at a line feed, inside a header line.
TEST(BundleReader, ReadingInChunksOnThreadsGivesTheSameSceneOrTheSameError) {
  const std::string cam = "1 0 0 1 0 0 0 1 0 0 0 1 0 0 0\n";
  std::ostringstream file;
  file << "# Bundle file v0.3\n# a second header line\n3 8\n" << cam << cam << cam;
  // Point p has p % 3 + 1 views, the first by camera p % 3, which makes 15 views in all. Even
  // points are followed by an empty line, so line numbers do not grow evenly from point to point.
  for (int p = 0; p < 8; ++p) {
    file << p << ".5 -1 2\n1 2 3\n" << p % 3 + 1;
    for (int v = 0; v <= p % 3; ++v) file << ' ' << (p + v) % 3 << " 7 0.5 1";
    file << (p % 2 ? "\n" : "\n\n");
  }
  const std::string good = file.str();
  // Replaces the n-th occurrence of `token` (a whole token) in the good file.
  const auto brokenIn = [](const std::string& text, const std::string& token, int n,
                           const std::string& by) {
    std::size_t at = 0;
    // n counts from 0, and at + 1 steps past the hit just found. The blanks keep "7" from matching
    // inside a longer token. With n = 5 the sixth key is hit: points 0, 1 and 2 have 1, 2 and 3
    // views, so it belongs to the last view of point 2.
    for (int k = 0; k <= n; ++k) at = text.find(" " + token + " ", at + 1);
    if (at == std::string::npos) throw std::logic_error("no such token in the good file");
    return text.substr(0, at + 1) + by + text.substr(at + 1 + token.size());
  };
  const auto broken = [&](const std::string& token, int n, const std::string& by) {
    return brokenIn(good, token, n, by);
  };
  // In the text with two faults, "nan" lands in the first view of point 5 and "1.5" in the first
  // view of point 1; whichever chunk is read first, the message must be that of the plain reading.
  // Cutting 9 characters removes " 7 0.5 1\n", so that text stops after the last camera index. In
  // the last text, + 6 steps over "2 3\n2" and the blank after it, so -4 replaces the view count
  // of point 1.
  const std::vector<std::string> texts{
      good,
      broken("7", 5, "x7"),                              // a bad key in a middle point
      broken("7", 2, "99999999999"),                     // out of range
      brokenIn(broken("0.5", 9, "nan"), "7", 1, "1.5"),  // an early fault and a late one
      good.substr(0, good.size() - 9),                   // ends inside the last point
      good.substr(0, good.rfind("2 3\n3")) + "2 3\n2000000000 0 1 2 3",  // views run out
      good.substr(0, good.find("2 3\n2")) + "2 3\n2x 0 1 2 3",  // view count not an integer
      good.substr(0, good.find("2 3\n2")) + "2 3\n-4 " + good.substr(good.find("2 3\n2") + 6),
  };
  for (const std::string& text : texts) {
    const std::string expected = errorOf(text);
    Scene reference;
    if (expected == "no error") reference = parse(text);
    std::vector<std::pair<std::size_t, std::size_t>> readings;
    // No text can fill a window of size_t(-1), so these readings vary the chunk size alone.
    for (std::size_t chunk : {1, 2, 3, 5, 100}) readings.emplace_back(chunk, std::size_t(-1));
    // Sizes 1 to 40 are all tried, then every thirteenth (53, 66, ...), which bounds the number of
    // readings.
    for (std::size_t window = 1; window <= text.size(); window += window < 40 ? 1 : 13) {
      readings.emplace_back(1, window);
      readings.emplace_back(3, window);
    }
    for (const auto& [chunk, window] : readings) {
      Scene scene;
      EXPECT_EQ(readInChunks(text, chunk, window, scene), expected)
          << "chunk " << chunk << ", window " << window << "\n"
          << text;
      // For a refused text the message is all there is to compare; `reference` was not filled.
      if (expected != "no error") continue;
      // ASSERT rather than EXPECT, because the loops below index both scenes with the same p.
      ASSERT_EQ(scene.points.size(), reference.points.size());
      for (std::size_t p = 0; p < scene.points.size(); ++p) {
        EXPECT_EQ(scene.points[p].x, reference.points[p].x);
        ASSERT_EQ(viewsOf(scene, p).size(), viewsOf(reference, p).size());
        for (std::size_t v = 0; v < viewsOf(scene, p).size(); ++v)
          EXPECT_EQ(viewsOf(scene, p)[v].camera, viewsOf(reference, p)[v].camera);
      }
      for (std::size_t c = 0; c < scene.cameras.size(); ++c)
        EXPECT_EQ(scene.cameras[c].points, reference.cameras[c].points);
      EXPECT_EQ(scene.viewStart, reference.viewStart);
      ASSERT_EQ(scene.places.size(), reference.places.size());
      for (std::size_t v = 0; v < scene.places.size(); ++v) {
        EXPECT_EQ(scene.places[v].key, reference.places[v].key);
        EXPECT_EQ(scene.places[v].x, reference.places[v].x);
        EXPECT_EQ(scene.places[v].y, reference.places[v].y);
      }
    }
  }
}

// Long lines and long runs of every kind of blank, so that the search for the point
// blocks skips whole 64-byte stretches: the chunks still start where the points do
// and on their lines, so a late fault reads as in a plain reading.
TEST(BundleReader, LongRecordsAndBlankRunsGiveTheSameSceneOrTheSameError) {
  // The fixed seed draws the same sequence of numbers on each run.
  std::mt19937 random(5);
  // Each entry holds at least one blank, so two tokens never run together. Half of them contain a
  // line feed; "\v" and "\f" separate tokens without starting a new line. The last entry alone is
  // longer than 64 characters.
  const char* const blanks[] = {" ",
                                "  ",
                                "\t",
                                "\r\n",
                                "\n",
                                " \v",
                                "\f  \n",
                                "                                                                 "
                                "      \n"};
  const auto blank = [&] { return std::string(blanks[random() % std::size(blanks)]); };
  std::string text = "# Bundle file v0.3\n4 400\n";
  for (int c = 0; c < 4; ++c) text += "1 0 0\n1 0 0 0 1 0 0 0 1\n0 0 0\n";
  std::vector<std::size_t> keys;  // where some keys start, to break one
  for (int p = 0; p < 400; ++p) {
    text += "0.00000000000000000000000000000000000000000001" + blank() + "-1" + blank() + "2" +
            blank() + "1 2 3";
    const int views = static_cast<int>(random() % 40);
    text += blank() + std::to_string(views);
    for (int v = 0; v < views; ++v) {
      text += blank() + std::to_string(random() % 4) + blank();
      keys.push_back(text.size());
      text += std::to_string(random() % 1000) + blank() + "0.5" + blank() + "-1.25";
    }
    text += random() % 3 == 0 ? blank() + blank() : blank();
  }
  // Nine tenths of the way through the keys. The "x" put here turns a key such as 512 into x512,
  // and the line in the message is right only if every line feed before it was counted.
  const std::size_t late = keys[keys.size() * 9 / 10];
  // The six characters " 1 2 3" are the colour of a late point, so " 2x" inserted behind them is
  // read where its view count belongs.
  const std::size_t countAt = text.rfind(" 1 2 3") + 6;
  const std::vector<std::string> texts{
      text, text.substr(0, late) + "x" + text.substr(late),    // a bad key late in the file
      text.substr(0, text.size() - 40),                        // ends inside a late point
      text.substr(0, countAt) + " 2x" + text.substr(countAt),  // a view count that is no integer
  };
  for (const std::string& t : texts) {
    const std::string expected = errorOf(t);
    Scene reference;
    if (expected == "no error") reference = parse(t);
    // A view takes at least 14 characters with its blanks, so a point with 15 views or more (39 is
    // the maximum) is longer than the 200-byte window and must be read across several pieces.
    for (const auto& [chunk, window] : {std::pair<std::size_t, std::size_t>{1, std::size_t(-1)},
                                        {7, std::size_t(-1)},
                                        {3, 200},
                                        {5, 4096}}) {
      Scene scene;
      ASSERT_EQ(readInChunks(t, chunk, window, scene), expected)
          << "chunk " << chunk << ", window " << window;
      if (expected != "no error") continue;
      ASSERT_EQ(scene.points.size(), reference.points.size());
      for (std::size_t p = 0; p < scene.points.size(); ++p) {
        ASSERT_EQ(viewsOf(scene, p).size(), viewsOf(reference, p).size()) << p;
        for (std::size_t v = 0; v < viewsOf(scene, p).size(); ++v)
          EXPECT_EQ(viewsOf(scene, p)[v].camera, viewsOf(reference, p)[v].camera);
      }
      EXPECT_EQ(scene.viewStart, reference.viewStart);
      for (std::size_t c = 0; c < scene.cameras.size(); ++c)
        EXPECT_EQ(scene.cameras[c].points, reference.cameras[c].points);
    }
  }
}

}  // namespace
}  // namespace korvane
