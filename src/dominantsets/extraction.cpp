#include "dominantsets/dominantsets.h"

namespace korvane {}  // namespace korvane
