/*
 * Checks how image sizes are read from file headers, first one file at a time and then over a
 * whole workspace. A table pairs file contents with the size or the failure text expected, and
 * each entry is written to a temporary file and read back through readImageSize. The workspace
 * test lays out a visualize/ directory with good, broken and absent images, then checks the chosen
 * paths, the sizes and the problem lines.
 */
#include "scene/image_size.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "util/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Files written by cjpeg (baseline, progressive, and one with a 2 kB APP1 segment in
// front of the frame header, as cameras write EXIF), a PNG and PPMs in both encodings.
fs::path imageData() { return fs::path(KORVANE_SOURCE_DIR) / "tests" / "data" / "images"; }

struct SizeCase {
  const char* name;
  std::string bytes;  // the file's content
  std::uint32_t width, height;
  const char* why;  // expected failure, "" when the size reads
};

std::string file(const char* name) { return readText(imageData() / name); }
// The first n bytes of a data file, to imitate a truncated one; a file shorter than n comes back
// whole.
std::string head(const char* name, std::size_t n) { return file(name).substr(0, n); }

TEST(ImageSize, HeadersOfRealAndBrokenFiles) {
  // Literals that hold zero bytes are built with an explicit length, because a std::string made
  // from the pointer alone would stop at the first \x00.
  const std::vector<SizeCase> cases{
      {"baseline JPEG", file("base.jpg"), 19, 7, ""},
      {"progressive JPEG", file("prog.jpg"), 19, 7, ""},
      {"JPEG with EXIF first", file("exif.jpg"), 19, 7, ""},
      {"PNG", file("rgb.png"), 33, 17, ""},
      {"binary PPM with a comment", file("p6.ppm"), 19, 7, ""},
      {"plain PPM", file("p3.ppm"), 13, 11, ""},
      {"JPEG cut inside EXIF", head("exif.jpg", 600), 0, 0, "JPEG ends before its frame header"},
      {"JPEG of SOI only", head("base.jpg", 2), 0, 0, "JPEG ends before its frame header"},
      {"JPEG without frame header", std::string("\xFF\xD8\xFF\xDA\x00\x02", 6), 0, 0,
       "JPEG has no frame header"},
      {"JPEG of 0 by 0", std::string("\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\x00\x00\x00\x03", 12), 0, 0,
       "JPEG declares an invalid size"},
      {"JPEG with garbage between markers", std::string("\xFF\xD8\x12\x34", 4), 0, 0,
       "JPEG has a broken marker"},
      {"PNG cut before IHDR", head("rgb.png", 20), 0, 0, "PNG ends before its IHDR chunk"},
      {"PPM without size", "P6\n# only a comment\n", 0, 0, "PPM header has no width and height"},
      {"PPM of width 0", "P6 0 7 255\n", 0, 0, "PPM declares an invalid size"},
      {"empty file", "", 0, 0, "empty file"},
      {"text file", "hello\n", 0, 0, "not a JPEG, PNG or PPM file"},
  };
  TempDir dir;
  for (const SizeCase& c : cases) {
    // The name has no extension, so the format can only be told from the content.
    const fs::path path = dir.path / "image";
    writeText(path, c.bytes);
    std::string why;
    const ImageSize size = readImageSize(path.string(), why);
    EXPECT_EQ(size.width, c.width) << c.name;
    EXPECT_EQ(size.height, c.height) << c.name;
    // The text in `why` is compared for failures only; what a successful read leaves there is not
    // tested.
    if (*c.why != '\0') {
      EXPECT_EQ(why, c.why) << c.name;
    }
  }
  std::string why;
  EXPECT_FALSE(readImageSize((dir.path / "missing.jpg").string(), why).known());
  EXPECT_EQ(why, "cannot open");
}

// Named as pmvs2 names them; one that cannot be sized takes the largest size read.
TEST(ImageSize, WorkspaceImagesByCameraWithTheLargestForUnreadableOnes) {
  TempDir dir;
  fs::create_directory(dir.path / "visualize");
  fs::copy_file(imageData() / "base.jpg", dir.path / "visualize" / "00000000.jpg");
  fs::copy_file(imageData() / "rgb.png", dir.path / "visualize" / "00000001.png");
  fs::copy_file(imageData() / "p3.ppm", dir.path / "visualize" / "00000002.ppm");
  // Camera 3 has a file that is no image, and camera 4 gets no file at all, so the two kinds of
  // failure are both met.
  writeText(dir.path / "visualize" / "00000003.jpg", "broken");
  const std::string workspace = dir.path.string() + "/";
  EXPECT_EQ(workspaceImagePath(workspace, 1), workspace + "visualize/00000001.png");
  EXPECT_EQ(workspaceImagePath(workspace, 4), workspace + "visualize/00000004.jpg");

  std::vector<std::string> problems;
  const std::vector<ImageSize> sizes = readWorkspaceImageSizes(workspace, 5, problems);
  ASSERT_EQ(sizes.size(), 5u);
  EXPECT_EQ(sizes[0].width, 19u);
  EXPECT_EQ(sizes[2].height, 11u);
  // By pixels the PNG wins with 33 * 17 = 561, against 133 for the JPEG and 143 for the PPM.
  // Camera 1 has that size itself; 3 and 4 borrow it.
  for (std::size_t q : {1, 3, 4}) {
    EXPECT_EQ(sizes[q].width, 33u) << q;
    EXPECT_EQ(sizes[q].height, 17u) << q;
  }
  // The problem lines are expected in camera order.
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0], workspace + "visualize/00000003.jpg: not a JPEG, PNG or PPM file");
  EXPECT_EQ(problems[1], workspace + "visualize/00000004.jpg: cannot open");
}

}  // namespace
}  // namespace korvane
