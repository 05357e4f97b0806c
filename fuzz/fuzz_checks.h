#pragma once

#include <string>
#include <string_view>

#include "scene/scene.h"

namespace korvane::fuzz {

// Prints `what` and aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] void failCheck(const std::string& what);

inline void check(bool condition, const std::string& what) {
  if (!condition) failCheck(what);
}

// An error or warning text: one non-empty printable line starting with `prefix`.
void checkMessage(std::string_view message, std::string_view prefix);

// What every accepted bundle file must give: at least 2 cameras and 2 points,
// finite numbers as read, ids and centres set, every view naming a camera of the
// file, and the cameras' observation lists matching the points' views exactly.
void checkScene(const Scene& scene);

// True when the two scenes hold the same records, bit for bit.
bool sameScene(const Scene& a, const Scene& b);

}  // namespace korvane::fuzz
