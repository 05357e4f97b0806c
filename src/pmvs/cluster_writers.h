#pragma once

// What pmvs2 reads, written per cluster: the cluster bundles and image lists, the
// option files and the run script, and the diagnostic cluster matrix. One include
// for the callers that write them all.

#include "pmvs/cluster_bundles.h"
#include "pmvs/clusters_matrix.h"
#include "pmvs/option_files.h"
#include "pmvs/run_script.h"
