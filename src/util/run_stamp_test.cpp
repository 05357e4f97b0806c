#include "util/run_stamp.h"

#include <gtest/gtest.h>

#include <string>

#include "util/test_support.h"

namespace korvane {
namespace {

std::string fileStamp(const std::string& path, bool text) {
  StampHasher h;
  h.addFile(path, text);
  return h.text();
}

// A text file hashes the same with CR LF or LF line ends, also where a CR ends a
// read buffer (1 MiB); any other byte changes the stamp, and so does binary mode.
TEST(RunStamp, TextFilesIgnoreTheCarriageReturnOfCrLfOnly) {
  TempDir dir;
  const std::string head((std::size_t{1} << 20) - 1, 'a');
  const std::string lf = dir.write("lf", head + "\nline two\nend");
  const std::string crlf = dir.write("crlf", head + "\r\nline two\r\nend");
  const std::string loneCr = dir.write("cr", head + "\rline two\nend");
  const std::string other = dir.write("other", head + "\nline twO\nend");
  EXPECT_EQ(fileStamp(lf, true), fileStamp(crlf, true));
  EXPECT_NE(fileStamp(lf, false), fileStamp(crlf, false));
  EXPECT_NE(fileStamp(lf, true), fileStamp(loneCr, true));
  EXPECT_NE(fileStamp(lf, true), fileStamp(other, true));
  EXPECT_EQ(fileStamp(lf, true).size(), 16u);
  EXPECT_EQ(fileStamp(lf, true).find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Only a CR right before a LF goes: runs of CRs, CRs at either end and CRs at the
// read buffer's border (1 MiB) keep their place in the stream otherwise.
TEST(RunStamp, TextFilesDropExactlyTheCrsBeforeLf) {
  TempDir dir;
  const std::string big((std::size_t{1} << 20) - 2, 'b');
  const struct {
    std::string withCr, without;
  } cases[] = {
      {"\r\n\r\nx", "\n\nx"},
      {"x\r\r\ny", "x\r\ny"},
      {"x\r\ry\r", "x\r\ry\r"},
      {"x\r\n\r", "x\n\r"},
      {big + "\r\r\n\r\nz", big + "\r\n\nz"},
      {big + "a\r\r\nz", big + "a\r\nz"},
  };
  int k = 0;
  for (const auto& c : cases) {
    const std::string a = dir.write(std::string("a").append(std::to_string(k)), c.withCr);
    const std::string b = dir.write(std::string("b").append(std::to_string(k)), c.without);
    EXPECT_EQ(fileStamp(a, true), fileStamp(b, false)) << "case " << k;
    ++k;
  }
}

TEST(RunStamp, FieldsAreDelimited) {
  StampHasher a, b, c;
  a.addField("x", "ab");
  a.addField("y", "c");
  b.addField("x", "a");
  b.addField("y", "bc");
  c.addField("x", "ab");
  c.addField("y", "c");
  EXPECT_NE(a.text(), b.text());
  EXPECT_EQ(a.text(), c.text());
}

}  // namespace
}  // namespace korvane
