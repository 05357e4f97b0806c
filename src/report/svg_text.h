#pragma once

// Pieces of SVG text shared by the pictures' writers.

#include <cstddef>
#include <string>
#include <string_view>

#include "report/cluster_pictures.h"

namespace korvane {

// "#rrggbb".
void appendHex(std::string& out, const Rgb& colour);

// A length in pixels, with two decimals.
void appendPx(std::string& out, double value);

// ` name="value"` for a length in pixels.
void appendAttribute(std::string& out, const char* name, double value);

// A <text> element at (x, y) holding `text`, which must be XML already; grey when asked.
void appendText(std::string& out, double x, double y, std::string_view text, bool grey = false);

// XML text of a name from the image list: markup characters escaped, control
// characters and bytes that are not UTF-8 replaced by "?", so the file stays valid.
void appendXmlText(std::string& out, std::string_view text);

// The count followed by `one` when it is 1, by `many` otherwise.
void appendCount(std::string& out, std::size_t count, const char* one, const char* many);

}  // namespace korvane
