#include "clustering/run.h"

#include "clustering/bundle_reader.h"

namespace korvane {

void runKorvane(const Options& options, std::ostream& out, std::ostream& err) {
  Scene scene;
  out << "Loading Bundler Output File..." << std::endl;
  LoadBundlerOut(options.bundlePath, options.listPath, scene.cameras, scene.points, out, err);
}

}  // namespace korvane
