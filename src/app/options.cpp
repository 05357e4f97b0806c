/*
 * Turns the words of a command line into a CommandLine: an action to take and, for a run, the
 * options with their bounds checked. One table, kOptionRows, drives parsing, bounds, help text and
 * the "did you mean" hints. parseInputs walks the words and calls each row's setter, which stores
 * through a shared Parsing record; only then do the rows' checks run, followed by the rules that
 * span several options. A fault is thrown as an Error naming the option word. Under MPI every rank
 * parses the same words, so the answer must depend on nothing but them, and runThreads then fixes
 * each rank's thread count.
 */
#include "app/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/error.h"

namespace korvane {

std::string usageText(std::string_view programPath) {
  const std::size_t slash = programPath.rfind('/');
  // "/usr/bin/korvane" gives "korvane". A path that ends in a slash, or an empty one, leaves no
  // name and falls back to the fixed one below.
  std::string_view name =
      slash == std::string_view::npos ? programPath : programPath.substr(slash + 1);
  if (name.empty()) name = "korvane";
  return printable(name) +
         " -i bundle.rd.out -l list.txt [-maxsize MAX_CLUSTER_SIZE (Default:50)] [-minsize "
         "MIN_CLUSTER_SIZE (Default:3)] [-noverlap OVERLAP_SIZE (Default:2)]";
}

namespace {

// A value such as "1e3" or "40.9" for a whole number, read as a decimal: the
// whole number to write instead, for the error's hint; empty when there is none.
std::string wholeNumberHint(std::string_view digits) {
  double number = 0.0;
  const char* end = digits.data() + digits.size();
  // from_chars takes a minus sign but no plus, so the plus goes first. `end` stays right because
  // only the front of the view moves.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const auto parsed = std::from_chars(digits.data(), end, number);
  if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != end || !std::isfinite(number) ||
      std::fabs(number) > std::numeric_limits<int>::max())
    return "";
  // "1e3" gives 1000 for both and the hint names one number; "40.9" gives 40 and 41 and the hint
  // offers both. The limit on the size above keeps the cast to long long within range.
  const double low = std::floor(number), high = std::ceil(number);
  const auto text = [](double v) { return std::to_string(static_cast<long long>(v)); };
  if (low == high) return " (write " + text(low) + ")";
  return " (write " + text(low) + " or " + text(high) + ")";
}

// Blanks around it, one optional sign, then digits only. Values beyond the signed
// 32-bit range are refused, and so is anything else: "1e3" or "12abc" read as 1 or 12
// would run the wrong job.
int toInteger(std::string_view option, std::string_view value) {
  // Here and below the blanks are cut by moving i and last, not by copying, so that the errors can
  // still quote the value exactly as it was given.
  std::size_t i = 0;
  while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
  std::size_t last = value.size();
  while (last > i && std::isspace(static_cast<unsigned char>(value[last - 1]))) --last;
  bool negative = false;
  if (i < last && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  const std::size_t firstDigit = i;
  std::int64_t magnitude = 0;
  // One more than the largest int, 2147483648, because that magnitude is valid with a minus sign.
  // The loop stops as soon as the limit is passed, so magnitude never exceeds about ten times it
  // and a very long row of digits cannot overflow the 64 bits.
  const std::int64_t limit = std::int64_t{std::numeric_limits<int>::max()} + 1;
  for (; i < last && value[i] >= '0' && value[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (value[i] - '0');
    if (magnitude > limit) break;
  }
  const std::int64_t result = negative ? -magnitude : magnitude;
  // Tested before the check for leftover characters: when the loop broke off early, digits are
  // still unread, and the other check would call a number that is merely too large "not a whole
  // number". 2147483648 is refused here while -2147483648 passes.
  if (result > std::numeric_limits<int>::max() || result < std::numeric_limits<int>::min()) {
    throw Error(std::string(option) + ": value '" + printable(value) +
                "' is out of range (a signed 32-bit integer)");
  }
  // The first half catches a value without digits (empty, blank or a lone sign), the second one
  // with something after its digits: "12abc" stops at i = 2 with last = 5.
  if (i == firstDigit || i < last) {
    const std::size_t first = value.find_first_not_of(" \t\n\v\f\r");
    const std::string_view trimmed =
        first == std::string_view::npos ? std::string_view{} : value.substr(first, last - first);
    throw Error(std::string(option) + ": value '" + printable(value) + "' is not a whole number" +
                wholeNumberHint(trimmed));
  }
  return static_cast<int>(result);
}

// A decimal number, the whole value.
double toNumber(std::string_view option, std::string_view value) {
  // Stricter than toInteger about its surroundings: from_chars skips no blanks and takes no plus
  // sign, so " 0.5" and "+0.5" are refused. It does read "inf" and "nan", which the isfinite test
  // turns away; the range checks in the table can therefore count on a finite number.
  double result = 0.0;
  const char* end = value.data() + value.size();
  const auto parsed = std::from_chars(value.data(), end, result);
  if (value.empty() || parsed.ec != std::errc() || parsed.ptr != end || !std::isfinite(result)) {
    throw Error(std::string(option) + ": value '" + printable(value) + "' is not a number");
  }
  return result;
}

// Builds messages such as "-maxsize: 0 is below 1 (a cluster holds at least 1 camera)". `why` is
// the text in brackets, so it should read as a reason and not as a sentence of its own.
void requireAtLeast(std::string_view option, int value, int minimum, const char* why) {
  if (value < minimum) {
    throw Error(std::string(option) + ": " + std::to_string(value) + " is below " +
                std::to_string(minimum) + " (" + why + ")");
  }
}

void requireAtMost(std::string_view option, int value, int maximum, const char* why) {
  if (value > maximum) {
    throw Error(std::string(option) + ": " + std::to_string(value) + " is above " +
                std::to_string(maximum) + " (" + why + ")");
  }
}

// A size in bytes: a decimal number with an optional K, M, G or T (powers of 1024,
// either case, an optional B after it), such as 8G, 1500M, 1.5g or 4000000000.
std::uint64_t toBytes(std::string_view option, std::string_view value) {
  // The number ends at the first character that is neither digit nor dot, so a sign or an exponent
  // is refused: "-1" has no digits at all, and "1e3" leaves the unit "e3". "1.2.3" passes this
  // loop but fails below, where from_chars stops at the second dot.
  std::size_t digits = 0;
  while (digits < value.size() &&
         (std::isdigit(static_cast<unsigned char>(value[digits])) || value[digits] == '.'))
    ++digits;
  std::string_view unit = value.substr(digits);
  // Dropping the B first lets "8GB" and "8G" share one path, and leaves "8B" with an empty unit,
  // which means plain bytes.
  if (!unit.empty() && (unit.back() == 'B' || unit.back() == 'b')) unit.remove_suffix(1);
  double scale = 1.0;
  const std::string_view units = "KMGT";
  if (unit.size() == 1) {
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(unit[0])));
    const std::size_t at = units.find(u);
    if (at != std::string_view::npos) {
      // The place in "KMGT" gives the power: for "1.5g", at is 2, the scale is 1024 to the third,
      // and the result is 1610612736 bytes. Clearing the unit marks it as understood; whatever is
      // still in it below is an error.
      scale = std::pow(1024.0, static_cast<double>(at + 1));
      unit = {};
    }
  }
  double number = 0.0;
  const char* end = value.data() + digits;
  const auto parsed = std::from_chars(value.data(), end, number);
  if (digits == 0 || !unit.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
    throw Error(std::string(option) + ": value '" + printable(value) +
                "' is not a size (such as 8G, 1500M or a number of bytes)");
  }
  const double bytes = std::floor(number * scale);
  // The upper bound lies just under 2 to the 64th (about 1.845e19), so the cast below is defined.
  // The lower bound refuses 0 and fractions of a byte, which lets parseInputs read a memory of 0
  // as "no -memory given".
  if (!(bytes >= 1.0 && bytes < 1.8e19)) {
    throw Error(std::string(option) + ": value '" + printable(value) + "' is out of range");
  }
  return static_cast<std::uint64_t>(bytes);
}

// What an option word does with its value.
struct Parsing {
  // Refers to the options inside the CommandLine being built, so setters write straight into the
  // result and the record must not outlive it.
  Options& options;
  std::vector<std::string>& warnings;
  // This flag and those below tell a value the user gave from a default that happens to be equal.
  // Some checks apply only to given values, and parseInputs replaces a default but not a given
  // size.
  bool threadsGiven = false;
  bool minSizeGiven = false;
  bool capGiven = false;
  bool maxSizeGiven = false;
  bool partitionGiven = false;
  bool colmapGiven = false;
  // Kept apart from the fields that "-dense" sets, since a later "-maxsize" or "-partition" may
  // overwrite those: "-dense 1 -partition 40" is still refused for its 1.
  std::optional<int> dense{};           // the value of "-dense"
  std::optional<std::string> output{};  // the value of "-o"
};
using Setter = void (*)(Parsing& p, std::string_view word, std::string_view value);

using Check = void (*)(const Parsing& p);

// One option word. `set` runs while the words are read and throws at once on text it cannot
// convert; `check` runs after the last word and sees the final value of every field, so it may
// compare options with each other whatever their order on the command line.
struct OptionRow {
  // With a single dash; parseInputs brings "--name" to this form before it compares.
  const char* name;
  Setter set;
  Check check;  // null: every value the setter takes is in bounds
  const char* help;
};

// Every option word that takes a value, in the order --help lists them: the field
// its value sets, its bounds, checked once all words are read (so that a later
// repetition of a word can correct an earlier), and its lines of --help.
const OptionRow kOptionRows[] = {
    {"-i",
     [](Parsing& p, std::string_view, std::string_view value) {
       p.options.read.bundlePath = value;
       const std::size_t slash = value.rfind('/');
       // The folder keeps its slash, "data/bundle.rd.out" giving "data/", so that a file name can
       // be appended directly. Without a slash it is empty, which means the current folder. A "-o"
       // replaces it at the end of parseInputs, whether it came before or after "-i".
       p.options.output.folder =
           slash == std::string_view::npos ? "" : std::string(value.substr(0, slash + 1));
     },
     nullptr, "  -i FILE              the bundle file (v0.3); required unless -colmap is given\n"},
    {"-colmap",
     [](Parsing& p, std::string_view, std::string_view value) {
       p.options.colmapDir = value;
       // The flag is needed beside the folder name: an empty name was given but is wrong, and
       // parseInputs must tell that from no -colmap at all.
       p.colmapGiven = true;
     },
     nullptr,
     "  -colmap DIR          read the COLMAP sparse model in DIR (cameras, images,\n"
     "                       points3D; .bin or .txt) in place of -i and -l, and write a\n"
     "                       COLMAP model per cluster (no dumps); needs -o\n"},
    {"-o", [](Parsing& p, std::string_view, std::string_view value) { p.output = value; }, nullptr,
     "  -o DIR               the folder for every output; default: the bundle file's\n"
     "                       folder\n"},
    {"-l",
     [](Parsing& p, std::string_view, std::string_view value) { p.options.read.listPath = value; },
     nullptr,
     "  -l FILE              the image list naming each camera's image; default: none\n"
     "                       (the image names stay empty)\n"},
    // pmvs2 grows a surface best from all the cameras that see it, so only the size
    // of a part (set by the memory of one run) splits them. Before the sizes it
    // sets, so that a value out of bounds is named as given.
    {"-dense",
     [](Parsing& p, std::string_view word, std::string_view value) {
       // Converted before anything is stored, and stored as if the four options it stands for had
       // been typed here. Later words still override them one by one: "-dense 30 -maxsize 20"
       // keeps a minimum of 30 and ends in the error that -minsize is above -maxsize.
       const int n = toInteger(word, value);
       p.options.similarity.mode = SimilarityMode::Shared;
       p.options.partition = n;
       p.options.clustering.maxSize = n;
       p.options.clustering.minSize = n;
       p.partitionGiven = true;
       p.minSizeGiven = true;
       p.maxSizeGiven = true;
       p.dense = n;
     },
     [](const Parsing& p) {
       if (p.dense) requireAtLeast("-dense", *p.dense, 2, "a part holds at least 2 cameras");
     },
     "  -dense N             clusters for the densest pmvs2 cloud: each part of at most N\n"
     "                       cameras that see few points in common with the rest is one\n"
     "                       cluster (-similarity shared -partition N -maxsize N\n"
     "                       -minsize N); pick N by the memory of one pmvs2 run;\n"
     "                       default: none\n"},
    {"-maxsize",
     [](Parsing& p, std::string_view word, std::string_view value) {
       p.options.clustering.maxSize = toInteger(word, value);
       p.maxSizeGiven = true;
     },
     [](const Parsing& p) {
       requireAtLeast("-maxsize", p.options.clustering.maxSize, 1,
                      "a cluster holds at least 1 camera");
     },
     "  -maxsize N           largest cluster, in cameras, at least 1; default: 50\n"},
    {"-minsize",
     [](Parsing& p, std::string_view word, std::string_view value) {
       p.options.clustering.minSize = toInteger(word, value);
       p.minSizeGiven = true;
     },
     [](const Parsing& p) {
       // maxSize is the final one here: with -memory and no -maxsize, parseInputs has already
       // replaced the default of 50, so a large -minsize is not measured against it.
       const ClusteringOptions& c = p.options.clustering;
       requireAtLeast("-minsize", c.minSize, 1, "a cluster holds at least 1 camera");
       // Only a -minsize given: "-maxsize 2" alone keeps running with the default
       // minimum, as it always has.
       if (p.minSizeGiven && c.minSize > c.maxSize) {
         throw Error("-minsize: " + std::to_string(c.minSize) + " is above the -maxsize of " +
                     std::to_string(c.maxSize));
       }
     },
     "  -minsize N           smallest cluster, in cameras, 1 to -maxsize; default: 3\n"},
    {"-noverlap",
     [](Parsing& p, std::string_view word, std::string_view value) {
       p.options.clustering.overlap = toInteger(word, value);
     },
     [](const Parsing& p) {
       requireAtLeast("-noverlap", p.options.clustering.overlap, 0, "it counts cameras");
     },
     "  -noverlap N          cameras each cluster shares with a neighbouring one, at\n"
     "                       least 0; default: 2\n"},
    {"-threads",
     [](Parsing& p, std::string_view word, std::string_view value) {
       p.options.threads = toInteger(word, value);
       p.threadsGiven = true;
     },
     [](const Parsing& p) {
       // Without the flag the default could trip this check, since runThreads reads any count
       // below 1 as "use the default".
       if (p.threadsGiven)
         requireAtLeast("-threads", p.options.threads, 1, "at least one thread runs");
     },
     "  -threads N           threads to use, at least 1; default: all hardware threads\n"},
    {"-similarity",
     [](Parsing& p, std::string_view, std::string_view value) {
       if (value == "union") {
         p.options.similarity.mode = SimilarityMode::Union;
       } else if (value == "shared") {
         p.options.similarity.mode = SimilarityMode::Shared;
       } else {
         // Thrown from the setter, not from a check, so a later repetition of the word cannot make
         // up for an unknown mode the way it can for a number out of bounds. -dumps does the same.
         throw Error("-similarity: unknown value '" + printable(value) +
                     "' (accepted: union, shared)");
       }
     },
     nullptr,
     "  -similarity MODE     union: compare a camera pair over every point either one\n"
     "                       sees; shared: only over the points both see; default: union\n"},
    {"-cap",
     [](Parsing& p, std::string_view word, std::string_view value) {
       p.options.clustering.cap = toInteger(word, value);
       p.capGiven = true;
     },
     [](const Parsing& p) {
       if (!p.capGiven) return;
       const ClusteringOptions& c = p.options.clustering;
       // Chooses which option the message names. With "-maxsize 2" and the default minimum of 3
       // the minimum is the larger one, and blaming -maxsize would mislead.
       const bool byMin = c.minSize > c.maxSize;
       const int floor = c.smallestCap();
       if (c.cap < floor) {
         throw Error("-cap: " + std::to_string(c.cap) + " is below " +
                     (byMin ? "-minsize " : "-maxsize ") + std::to_string(floor) +
                     " (the clusters the extraction makes may reach it)");
       }
     },
     "  -cap N               most cameras in any cluster, overlap and added cameras\n"
     "                       included, at least -maxsize; default: none\n"},
    {"-coverage",
     [](Parsing& p, std::string_view word, std::string_view value) {
       p.options.coverage.target = toNumber(word, value);
       p.options.coveragePass = true;
     },
     [](const Parsing& p) {
       const Options& o = p.options;
       // 0 is refused and 1 accepted. The bounds count only once -coverage has switched the pass
       // on; the default target is left alone.
       if (o.coveragePass && !(o.coverage.target > 0.0 && o.coverage.target <= 1.0)) {
         throw Error("-coverage: " + formatSetting(o.coverage.target) +
                     " is outside (0, 1] (it is the share of points to cover)");
       }
     },
     "  -coverage F          add cameras to clusters until the share F (0 < F <= 1) of\n"
     "                       the points seen by two cameras is seen by two in a cluster\n"
     "                       (or the cap stops it); default: no such pass\n"},
    {"-memory",
     [](Parsing& p, std::string_view word, std::string_view value) {
       p.options.memory = toBytes(word, value);
     },
     nullptr,
     "  -memory SIZE         most memory any cluster's pmvs2 run is estimated to take\n"
     "                       (8G, 1500M or bytes), from the workspace's image sizes;\n"
     "                       joins neighbouring clusters while they fit; lifts the\n"
     "                       default -maxsize; default: none\n"},
    {"-partition",
     [](Parsing& p, std::string_view word, std::string_view value) {
       p.options.partition = toInteger(word, value);
       p.partitionGiven = true;
     },
     [](const Parsing& p) {
       // Only a given value is tested, because a partition of 0 stands for no split.
       if (p.partitionGiven)
         requireAtLeast("-partition", p.options.partition, 2, "a part holds at least 2 cameras");
     },
     "  -partition N         split the cameras into parts of at most N cameras that\n"
     "                       see few points in common and cluster each part on its\n"
     "                       own, for large collections; at least 2; default: none\n"},
    {"-dumps",
     [](Parsing& p, std::string_view, std::string_view value) {
       if (value == "all") {
         p.options.output.dumps = true;
       } else if (value == "none") {
         p.options.output.dumps = false;
       } else {
         throw Error("-dumps: unknown value '" + printable(value) + "' (accepted: all, none)");
       }
     },
     nullptr,
     "  -dumps WHICH         all: write camerasimilaritymatrix.txt, points.txt and\n"
     "                       cameras.txt; none: skip them; default: all\n"},
    {"-level",
     [](Parsing& p, std::string_view word, std::string_view value) {
       p.options.pmvs.level = toInteger(word, value);
     },
     [](const Parsing& p) {
       requireAtLeast("-level", p.options.pmvs.level, 0, "the full-size images are level 0");
       requireAtMost("-level", p.options.pmvs.level, 8,
                     "level 8 already shrinks the images 256 times");
     },
     "  -level N             pmvs2 option files: image pyramid level, 0 to 8; default: 1\n"},
    {"-csize",
     [](Parsing& p, std::string_view word, std::string_view value) {
       p.options.pmvs.csize = toInteger(word, value);
     },
     [](const Parsing& p) {
       requireAtLeast("-csize", p.options.pmvs.csize, 1, "a cell is at least 1 pixel");
     },
     "  -csize N             pmvs2: cell size in pixels, at least 1; default: 2\n"},
    {"-threshold",
     [](Parsing& p, std::string_view word, std::string_view value) {
       p.options.pmvs.threshold = toNumber(word, value);
     },
     [](const Parsing& p) {
       const double t = p.options.pmvs.threshold;
       if (!(t >= -1.0 && t <= 1.0)) {
         throw Error("-threshold: " + formatSetting(t) +
                     " is outside -1 to 1 (it bounds a correlation)");
       }
     },
     "  -threshold X         pmvs2: photometric threshold, -1 to 1; default: 0.7\n"},
    {"-wsize",
     [](Parsing& p, std::string_view word, std::string_view value) {
       p.options.pmvs.wsize = toInteger(word, value);
     },
     [](const Parsing& p) {
       requireAtLeast("-wsize", p.options.pmvs.wsize, 3,
                      "a window needs a centre and its neighbours");
     },
     "  -wsize N             pmvs2: window size in pixels, at least 3; default: 7\n"},
    {"-minImageNum",
     [](Parsing& p, std::string_view word, std::string_view value) {
       p.options.pmvs.minImageNum = toInteger(word, value);
     },
     [](const Parsing& p) {
       requireAtLeast("-minImageNum", p.options.pmvs.minImageNum, 2, "a point needs two images");
     },
     "  -minImageNum N       pmvs2: images a point needs, at least 2; default: 3\n"},
    {"-CPU",
     [](Parsing& p, std::string_view word, std::string_view value) {
       p.options.pmvs.cpu = toInteger(word, value);
     },
     [](const Parsing& p) {
       requireAtLeast("-CPU", p.options.pmvs.cpu, 1, "at least one thread runs");
     },
     "  -CPU N               pmvs2: threads per pmvs2 run, at least 1; default: 4\n"},
};

// Kept for compatibility: equally close words are suggested in the order the option
// words were first added (a new word goes at the end; the check in
// OptionRowsAreTheSuggestions keeps this list and the table alike).
constexpr const char* kSuggestionOrder[] = {
    "-i",       "-l",           "-colmap",    "-o",     "-maxsize",  "-minsize", "-noverlap",
    "-threads", "-similarity",  "-partition", "-dumps", "-level",    "-csize",   "-threshold",
    "-wsize",   "-minImageNum", "-CPU",       "-cap",   "-coverage", "-dense",   "-memory"};

// The lines of --help before the options, and those of the words without a value.
const char* const kHelpHead =
    "\n"
    "Splits the cameras of a Bundler reconstruction into clusters of bounded size that\n"
    "share a few cameras, and writes for each cluster the files and the command that\n"
    "pmvs2 needs to densify it. Every output is written next to the bundle file, or\n"
    "into the folder of -o. From a COLMAP model (-colmap), each cluster becomes a\n"
    "COLMAP model of its own.\n"
    "\n"
    "Options (each followed by its value; --name works as -name):\n";
// These words have no row in kOptionRows, as parseInputs compares them by hand; a change to one
// there has to be repeated in this text and, for the hints, in the candidates of throwUnknown.
const char* const kHelpTail =
    "  -quiet               print only the warnings, the errors and the closing line\n"
    "  -verbose             print a line per camera on a terminal too\n"
    "  -h, -?, --help       print this help and exit\n"
    "  -v, -V, --version    print the version and exit\n";

// Stops at the first row that throws, so of several values out of bounds the one reported is the
// first in the table, not the first on the command line. Call it only when no setter will run any
// more and maxSize has its final value.
void checkBounds(const Parsing& p) {
  for (const OptionRow& row : kOptionRows) {
    if (row.check != nullptr) row.check(p);
  }
}

// Edit distance ignoring case, so that "-cpu" finds "-CPU".
std::size_t distance(std::string_view a, std::string_view b) {
  // One row of the usual table is enough. After round i, row[j] is the number of edits between the
  // first i letters of a and the first j of b; before the first round it is j, the cost of
  // inserting them all.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous round's row[j - 1], which the inner loop has overwritten by the time it
    // is needed for a replaced or equal letter.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      const std::size_t next = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = row[j];
      row[j] = next;
    }
  }
  return row[b.size()];
}

// Finds the most helpful message for a word that matched no option: first an attached value, then
// a stray value, then the closest spelling, then a unique beginning. It throws on each path, and
// parseInputs relies on that, since it goes on to use the option pointer.
[[noreturn]] void throwUnknown(std::string_view word) {
  // "-maxsize=10" is the known word with its value attached.
  const std::size_t equals = word.find('=');
  if (equals != std::string_view::npos) {
    // "--maxsize=10" is cut to "-maxsize" and answered with '-maxsize 10'. The name must match
    // exactly; a misspelled one goes on to the search below with its "=10" still attached.
    std::string_view name = word.substr(0, equals);
    if (name.starts_with("--")) name.remove_prefix(1);
    for (const OptionRow& option : kOptionRows) {
      if (name == option.name) {
        throw Error("unknown option '" + printable(word) + "' (did you mean '" + option.name + " " +
                    printable(word.substr(equals + 1)) + "'?)");
      }
    }
  }
  // A word without a dash is a value without its option word, or one too many.
  if (!word.starts_with("-")) throw Error("unexpected argument '" + printable(word) + "'");
  std::string_view bare = word;
  while (bare.starts_with("-")) bare.remove_prefix(1);
  // "-h" is measured as "help", which it abbreviates.
  std::vector<std::pair<const char*, std::string_view>> candidates;
  // Each pair is the word to show and the letters to measure; name + 1 skips the dash, as `bare`
  // has lost its own.
  for (const char* name : kSuggestionOrder) candidates.emplace_back(name, name + 1);
  candidates.emplace_back("-h", "help");
  candidates.emplace_back("--version", "version");
  candidates.emplace_back("-quiet", "quiet");
  candidates.emplace_back("-verbose", "verbose");
  const char* closest = nullptr;
  std::size_t best = std::numeric_limits<std::size_t>::max(), longer = 0;
  for (const auto& [name, spelled] : candidates) {
    const std::size_t d = distance(bare, spelled);
    // The strict comparison keeps the first of equally close words, which is why the order of
    // kSuggestionOrder matters. `longer` belongs to the best pair so far: "-levl" is 1 edit from
    // "level", and 3 * 1 is within its 5 letters, so it is named. Two edits need a word of at
    // least 6 letters.
    if (d < best) best = d, closest = name, longer = std::max(bare.size(), spelled.size());
  }
  // Only a near miss is worth naming: at most two edits, fewer in a short word.
  if (best > 2 || 3 * best > longer) {
    // A word cut short names the one option it begins, as in "-part".
    closest = nullptr;
    for (const auto& [name, spelled] : candidates) {
      // Distance 0 to the first letters of the option is a test for a common beginning that
      // ignores case. Words under 3 letters fit too many options to be worth a guess.
      if (bare.size() < 3 || bare.size() >= spelled.size() ||
          distance(bare, spelled.substr(0, bare.size())) != 0)
        continue;
      // A second match makes the beginning ambiguous, and then no word is named: "-min" begins
      // both -minsize and -minImageNum.
      if (closest != nullptr) {
        closest = nullptr;
        break;
      }
      closest = name;
    }
  }
  if (closest == nullptr) throw Error("unknown option '" + printable(word) + "'");
  throw Error("unknown option '" + printable(word) + "' (did you mean " + closest + "?)");
}

}  // namespace

CommandLine parseInputs(int argc, const char* const* argv) {
  CommandLine result;
  if (argc <= 1) {
    result.action = Action::Usage;
    return result;
  }
  Parsing parsing{result.options, result.warnings};
  // The step of 2 passes over an option word and its value together.
  for (int i = 1; i < argc; i += 2) {
    const std::string_view word = argv[i];
    // Help and version end the parsing on the spot: the words after them are not looked at and no
    // bounds are checked, though a bad word or value before them has already thrown.
    if (word == "-h" || word == "--help") {
      result.action = Action::Help;
      return result;
    }
    if (word == "--version") {
      result.action = Action::Version;
      return result;
    }
    const std::string_view name = word.starts_with("--") ? word.substr(1) : word;
    // The two words without a value: the next word is an option word again.
    if (name == "-quiet" || name == "-verbose") {
      (name == "-quiet" ? result.options.quiet : result.options.verbose) = true;
      // Takes back one of the two steps the loop is about to make, so that only this word is
      // passed over.
      --i;
      continue;
    }
    const OptionRow* option = nullptr;
    for (const OptionRow& candidate : kOptionRows) {
      if (name == candidate.name) option = &candidate;
    }
    if (option == nullptr) {
      // Compared after the one-dash form is made, so "--h" and "--V" work as well.
      if (name == "-h" || name == "-?") {
        result.action = Action::Help;
        return result;
      }
      if (name == "-v" || name == "-V") {
        result.action = Action::Version;
        return result;
      }
      throwUnknown(word);
    }
    if (i + 1 >= argc) throw Error(std::string(option->name) + ": missing value");
    // The next word is the value whatever it looks like, as "-threshold -0.5" needs. The price is
    // that "-i -l list.txt" takes "-l" for the bundle file and then stops at "list.txt" as an
    // unexpected argument.
    option->set(parsing, option->name, argv[i + 1]);
  }
  // Sized by memory, a cluster needs no camera bound unless one is asked for.
  if (parsing.options.memory > 0 && !parsing.maxSizeGiven) {
    ClusteringOptions& c = parsing.options.clustering;
    // Must come before checkBounds, whose -minsize and -cap rows compare with maxSize. "-memory 8G
    // -cap 60" gives a maxSize of 60. A cap below 1 is not copied, or the -maxsize row, which runs
    // earlier, would complain about an option nobody gave. "-dense" counts as giving -maxsize, so
    // its size stays.
    c.maxSize = parsing.capGiven && c.cap >= 1 ? c.cap : std::numeric_limits<int>::max();
  }
  checkBounds(parsing);
  Options& options = result.options;
  if (options.quiet && options.verbose) throw Error("-quiet: not with -verbose");
  if (parsing.colmapGiven) {
    if (options.colmapDir.empty()) throw Error("-colmap: empty folder name");
    if (!options.read.bundlePath.empty())
      throw Error("-colmap: give either -colmap or -i, not both");
    if (!options.read.listPath.empty())
      throw Error("-l: not used with -colmap (the model names its images)");
    // Only -i yields a default output folder, so a COLMAP run has none to fall back on.
    if (!parsing.output) throw Error("-colmap: no output folder given (use -o DIR)");
  } else if (options.read.bundlePath.empty()) {
    throw Error("no bundle file given (use -i bundle.rd.out)");
  }
  if (parsing.output) {
    if (parsing.output->empty()) throw Error("-o: empty folder name");
    // Done last so that -o wins over the bundle's folder in either order. The slash is added
    // because the folder is used as a prefix, as in the -i setter: "out" becomes "out/". The empty
    // name is refused first, as back() needs a character.
    options.output.folder = *parsing.output;
    if (options.output.folder.back() != '/') options.output.folder += '/';
  }
  return result;
}

// Hands out the list so that it can be compared with the words of optionHelp; a word present in
// only one of the two would parse without ever being suggested, or be suggested without parsing.
std::vector<std::string> suggestedOptionWords() {
  return std::vector<std::string>(std::begin(kSuggestionOrder), std::end(kSuggestionOrder));
}

std::vector<OptionHelp> optionHelp() {
  std::vector<OptionHelp> entries;
  for (const OptionRow& row : kOptionRows) entries.push_back({row.name, row.help});
  return entries;
}

const std::string& helpText() {
  // Joined on the first call and kept for the rest of the process, so the returned reference stays
  // valid.
  static const std::string kText = [] {
    std::string t = kHelpHead;
    for (const OptionRow& row : kOptionRows) t += row.help;
    return t + kHelpTail;
  }();
  return kText;
}

// "-threads 64" on a machine with 16 hardware threads gives 16; a count of 0 or less gives all of
// them. The result is at least 1, which serveJobs requires.
int runThreads(const Options& options) {
  // More threads than the machine runs at once gain nothing and cost memory.
  return options.threads > 0 ? std::min(options.threads, defaultThreadCount())
                             : defaultThreadCount();
}

int defaultThreadCount() {
  // The standard library returns 0 when it cannot tell the number, hence the fallback to one
  // thread.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace korvane
