#include "util/diagnostics.h"

#include <string>

namespace korvane {

namespace {
constexpr std::string_view kPrefix = "korvane: ";
}  // namespace

void printDiagnostics(std::ostream& err, std::string_view text) {
  // One write for the whole text, so that lines of other writers cannot fall between.
  std::string prefixed;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    prefixed += kPrefix;
    prefixed += text.substr(start, end - start);
    prefixed += '\n';
    start = end + 1;
  }
  err << prefixed << std::flush;
}

void printWarning(std::ostream& err, std::string_view what) {
  std::string line(kPrefix);
  line += "warning: ";
  line += what;
  line += '\n';
  err << line << std::flush;
}

void printError(std::ostream& err, std::string_view what) {
  std::string line(kPrefix);
  line += what;
  line += '\n';
  err << line << std::flush;
}

}  // namespace korvane
