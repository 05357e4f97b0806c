#pragma once

#include <stdexcept>
#include <string>

namespace korvane {

// The one error that ends a run. Its message is a single line that names the
// file or option and what is wrong; main prints it after "korvane: " and exits 1.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace korvane
