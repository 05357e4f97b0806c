/*
 * Supplies the usage text of the command line and a fixed default of one thread, whatever the
 * machine offers.
 */
#include "clustering/options.h"

#include "clustering/error.h"

namespace korvane {

const char* const kUsageText =
    "./korvane -i bundle.rd.out -l list.txt [-maxsize MAX_CLUSTER_SIZE (Default:50)] [-minsize "
    "MIN_CLUSTER_SIZE (Default:3)] [-noverlap OVERLAP_SIZE (Default:2) ";

CommandLine parseInputs(int, const char* const*) { throw Error("not yet built"); }

int defaultThreadCount() { return 1; }

}  // namespace korvane
