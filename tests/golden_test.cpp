// Whole runs pinned byte for byte: every output file, both console streams and
// the exit status, against the expected files under tests/golden/<case>/.
// Set KORVANE_UPDATE_GOLDEN=1 (tools/update-golden.sh) to rewrite the expected
// files from the current build, after checking that the change is wanted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "e2e_support.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

// Names of the console captures beside the output files; no run writes these.
constexpr const char* kStdoutName = "console.stdout";
constexpr const char* kStderrName = "console.stderr";
constexpr const char* kStatusName = "console.status";

struct GoldenCase {
  std::string name;
  // The input copied into the run folder: the example scene, or a fuzz corpus
  // entry whose first line holds the fuzzer's option words and is dropped.
  bool fromExample = false;
  std::vector<std::string> args;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

const std::vector<GoldenCase>& goldenCases() {
  static const std::vector<GoldenCase> kCases{
      {"ex-union", true, {"-i", "bundle.rd.out", "-l", "list.txt"}},
      {"ex-shared", true, {"-i", "bundle.rd.out", "-l", "list.txt", "-similarity", "shared"}},
      {"more-overlap-than-members",
       false,
       {"-i", "b.out", "-maxsize", "4", "-minsize", "2", "-noverlap", "3"}},
      {"see-nothing", false, {"-i", "b.out", "-maxsize", "4", "-minsize", "2", "-noverlap", "3"}},
  };
  return kCases;
}

// Runs one case in a fresh folder and returns what it left: the output files
// (inputs excluded) and the console captures.
// How a case reads the views' places.
enum class Places {
  Kept,         // in the first reading
  ReadBack,     // left in the file, read back whole by the writers
  RangeByRange  // read back a range of points at a time, each span a range of its own
};

std::map<std::string, std::string> runCase(const GoldenCase& c, Places places) {
  TempDir dir;
  std::set<std::string> inputs;
  if (c.fromExample) {
    for (const char* name : {"bundle.rd.out", "list.txt"}) {
      fs::copy_file(exampleDir() / name, dir.path / name);
      inputs.insert(name);
    }
  } else {
    const std::string entry =
        readText(fs::path(KORVANE_SOURCE_DIR) / "fuzz" / "corpus" / "run" / c.name);
    writeText(dir.path / "b.out", entry.substr(entry.find('\n') + 1));
    inputs.insert("b.out");
  }
  // Every input, however small, read the way a large one is: the views' places read
  // back from the file by the writers, at once or a range at a time.
  if (places != Places::Kept) setenv("KORVANE_PLACES_IN_FILE_BYTES", "0", 1);
  if (places == Places::RangeByRange) setenv("KORVANE_PLACES_PASS_BYTES", "1", 1);
  Outcome files = runAndSnapshot(c.args, dir.path, dir.path, inputs);
  unsetenv("KORVANE_PLACES_IN_FILE_BYTES");
  unsetenv("KORVANE_PLACES_PASS_BYTES");
  // The console goes into the golden folder as files of their own.
  for (const auto& [from, to] : {std::pair<const char*, const char*>{"<stdout>", kStdoutName},
                                 {"<stderr>", kStderrName},
                                 {"<status>", kStatusName}}) {
    files[to] = files.at(from);
    files.erase(from);
  }
  files[kStatusName] += "\n";
  return files;
}

// The first line where two texts differ, for a readable failure.
std::string firstDifference(const std::string& expected, const std::string& actual) {
  const std::vector<std::string> a = lines(expected), b = lines(actual);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string x = i < a.size() ? a[i] : "<end>", y = i < b.size() ? b[i] : "<end>";
    if (x != y)
      return "line " + std::to_string(i + 1) + ": expected \"" + x + "\", got \"" + y + "\"";
  }
  return "line endings or the final line feed differ";
}

// Every pinned file written with the same bytes, and no other file.
void expectPinned(const fs::path& expectedDir, const std::map<std::string, std::string>& actual) {
  ASSERT_TRUE(fs::is_directory(expectedDir)) << expectedDir << " is missing";
  const std::map<std::string, std::string> expected = snapshot(expectedDir);
  std::set<std::string> names;
  for (const auto& entry : expected) names.insert(entry.first);
  for (const auto& entry : actual) names.insert(entry.first);
  for (const std::string& name : names) {
    const auto e = expected.find(name), a = actual.find(name);
    if (e == expected.end()) {
      ADD_FAILURE() << name << " is written but not pinned";
    } else if (a == actual.end()) {
      ADD_FAILURE() << name << " is pinned but no longer written";
    } else if (e->second != a->second) {
      ADD_FAILURE() << name << " differs, " << firstDifference(e->second, a->second);
    }
  }
}

class Golden : public testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, EveryOutputByteAndConsoleLineIsPinned) {
  const GoldenCase& c = GetParam();
  const fs::path expectedDir = fs::path(KORVANE_SOURCE_DIR) / "tests" / "golden" / c.name;
  const std::map<std::string, std::string> actual = runCase(c, Places::Kept);

  if (const char* update = std::getenv("KORVANE_UPDATE_GOLDEN"); update && *update == '1') {
    fs::remove_all(expectedDir);
    fs::create_directories(expectedDir);
    for (const auto& [name, text] : actual) writeText(expectedDir / name, text);
    GTEST_SKIP() << "rewrote " << expectedDir;
  }
  expectPinned(expectedDir, actual);
}

// The views' places left in the file and read back, whole or a range of points at a time.
TEST_P(Golden, ViewsReadBackFromTheFileGiveTheSameBytes) {
  const GoldenCase& c = GetParam();
  if (const char* update = std::getenv("KORVANE_UPDATE_GOLDEN"); update && *update == '1')
    GTEST_SKIP() << "the pinned files are being rewritten";
  for (const Places places : {Places::ReadBack, Places::RangeByRange}) {
    SCOPED_TRACE(places == Places::ReadBack ? "read back whole" : "read back range by range");
    expectPinned(fs::path(KORVANE_SOURCE_DIR) / "tests" / "golden" / c.name, runCase(c, places));
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, Golden, testing::ValuesIn(goldenCases()),
                         [](const testing::TestParamInfo<GoldenCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace korvane::e2e
