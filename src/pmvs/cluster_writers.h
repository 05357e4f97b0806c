#pragma once

// Module pmvs: what pmvs2 reads, per cluster — the cluster bundles and image
// lists (cluster_bundles.h), the option files (option_files.h) and the run script
// (run_script.h) — plus the diagnostic cluster matrix (clusters_matrix.h) and the
// workspace check (stereo_workspace.h); for a COLMAP input, a COLMAP model per
// cluster and COLMAP's run script instead (colmap_clusters.h). It depends on clustering/ and below,
// never on report/ or app/. This header is the one include for all the writers.

#include "pmvs/cluster_bundles.h"
#include "pmvs/clusters_matrix.h"
#include "pmvs/option_files.h"
#include "pmvs/run_script.h"
#include "pmvs/stale_files.h"
