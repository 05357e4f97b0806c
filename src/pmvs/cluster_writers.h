#pragma once

// Module pmvs: what the stereo programs read. For pmvs2: the cluster bundles and
// image lists (cluster_bundles.h), the option files (option_files.h), the run
// scripts (run_script.h, pmvs_runner.h) and the workspace check
// (stereo_workspace.h); for COLMAP: a model per cluster, clusters.txt and its run
// script (colmap_clusters.h); for both, the cluster matrix (clusters_matrix.h)
// and the search for an earlier run's cluster outputs (stale_files.h). It
// depends on clustering/ and below, never on report/ or app/. This header
// gathers the writers of the pmvs2 files and the cluster matrix.

#include "pmvs/cluster_bundles.h"
#include "pmvs/clusters_matrix.h"
#include "pmvs/option_files.h"
#include "pmvs/run_script.h"
