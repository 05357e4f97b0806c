#pragma once

// The small bundle file that the reader's tests share.

namespace korvane {

// Two cameras and three points; point 1 names camera 1 twice, camera 0 sees points 0 and 2.
inline constexpr const char* kScene =
    "# Bundle file v0.3\n"
    "2 3\n"
    "500 0.1 -0.01\n1 0 0\n0 1 0\n0 0 1\n1 2 3\n"
    "600 0 0\n0 1 0\n-1 0 0\n0 0 1\n1 2 3\n"
    "0.5 -1.5e-3 2\n255 128 0\n2 0 4 1.5 -2 1 7 3 4\n"
    "1 1 1\n10 20 30\n2 1 8 0 0 1 9 1 1\n"
    "-1 -1 -1\n0 0 0\n1 0 5 -1 -1\n";

}  // namespace korvane
