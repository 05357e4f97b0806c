#pragma once

#include <armadillo>
#include <ostream>

namespace korvane {

// Splits the local indices 0..n-1 of the square similarity matrix A into one
// dominant set, `selected` (heaviest first), and `rest` (continuing the same
// ranking; left untouched when every index is selected). The weights come from
// replicator dynamics on A with its diagonal removed; the size of `selected` is
// the support size clamped to [minsize, maxsize] as described in the source.
// Requires n >= 1, 1 <= minsize and maxsize >= 1; minsize above n selects all.
void dominant_sets_extraction(arma::mat A, arma::uvec& selected, arma::uvec& rest, int maxsize,
                              int minsize);

// Flag i is 1 when values(i) equals some entry of `table`, 0 otherwise.
arma::uvec is_member(const arma::vec& values, const arma::mat& table);

// The clusters of a run.
struct Clustering {
  arma::umat clusters;  // K by n: entry (r, q) is 1 when camera q belongs to cluster r
  arma::uvec labels;    // per camera: its base cluster + 1
  arma::umat overlaps;  // K by noverlap: the overlap cameras chosen for each cluster
  arma::uvec overlapCounts;  // per cluster: how many cells of its row of `overlaps` are used
};

// Extracts clusters from `similarity` until fewer than minsize cameras remain,
// attaches the rest to the cluster of their most similar camera, adds each
// cluster's overlap cameras to a neighbouring cluster, and writes the line
// "K clusters found" to `out`. Requires maxsize >= 1, minsize >= 1, noverlap >= 0.
Clustering cameraclustering(const arma::mat& similarity, int maxsize, int minsize, int noverlap,
                            std::ostream& out);

// Sets how many threads the linear-algebra library may use (1: none of its own).
void setLinearAlgebraThreads(int threads);

}  // namespace korvane
