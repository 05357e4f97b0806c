#pragma once

// The one way korvane's lines for the user reach standard error: every warning,
// the summary lines and the error that ends a run get their "korvane: " prefix
// here. Only app/ calls these; the other modules return their warnings as text.

#include <ostream>
#include <string_view>

namespace korvane {

// Writes every line of `text` to `err` after "korvane: ", each ended by a line
// feed (a last line without one gets one), then flushes. Writes nothing for an
// empty text.
void printDiagnostics(std::ostream& err, std::string_view text);

// Writes the line "korvane: warning: <what>" to `err` and flushes.
void printWarning(std::ostream& err, std::string_view what);

// Writes the line "korvane: <what>" to `err` and flushes: the message of an error
// that ends the run.
void printError(std::ostream& err, std::string_view what);

}  // namespace korvane
