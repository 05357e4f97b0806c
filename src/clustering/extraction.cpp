#include <algorithm>
#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "clustering/clustering.h"
#include "util/blas_threads.h"
#include "util/error.h"

namespace korvane {

namespace {

constexpr double kTolerance = 0.001;
constexpr double kSupportThreshold = 1e-12;

// Column blocks start at multiples of this, so every column keeps the place in
// the BLAS kernel's column groups (4 wide on this CPU family; 64 leaves room for
// wider ones) that it has in one call over the whole matrix, and so its bits.
constexpr arma::uword kColumnAlignment = 64;
// Smaller products are cheaper on one thread than handed out.
constexpr arma::uword kParallelRows = 512;
// Blocks per thread: handed out one at a time, so that a thread held up by the
// machine delays only its current block.
constexpr arma::uword kBlocksPerThread = 4;

// z = A' x: the library's product on the calling thread, or the same BLAS call
// on aligned column blocks by a team of threads that lives as long as this.
struct TransposedProduct {
  TransposedProduct(const arma::mat& matrix, int threads);
  ~TransposedProduct();
  TransposedProduct(const TransposedProduct&) = delete;
  TransposedProduct& operator=(const TransposedProduct&) = delete;

  void operator()(const arma::vec& in, arma::vec& out);
  void share();
  void work();
  void dismiss();

  const arma::mat& A;
  arma::uword groups;
  arma::uword members;  // threads of the team, the calling one included
  arma::uword blocks;
  std::barrier<> sync;
  std::vector<std::thread> team;
  std::atomic<arma::uword> next{0};
  const double* x = nullptr;
  double* z = nullptr;
  bool stop = false;
};

arma::uword teamSize(arma::uword n, int threads) {
  if (threads <= 1 || n < kParallelRows) return 1;
  const arma::uword groups = (n + kColumnAlignment - 1) / kColumnAlignment;
  return std::min(static_cast<arma::uword>(threads), groups);
}

TransposedProduct::TransposedProduct(const arma::mat& matrix, int threads)
    : A(matrix),
      groups((matrix.n_cols + kColumnAlignment - 1) / kColumnAlignment),
      members(teamSize(matrix.n_cols, threads)),
      blocks(std::min(groups, members * kBlocksPerThread)),
      sync(static_cast<std::ptrdiff_t>(members)) {
  if (members == 1) return;
  team.reserve(members - 1);
  try {
    for (arma::uword t = 1; t < members; ++t) team.emplace_back(&TransposedProduct::work, this);
  } catch (const std::system_error&) {
    // Too few threads: release the ones started and compute on this thread.
    for (arma::uword t = team.size() + 1; t < members; ++t) sync.arrive_and_drop();
    dismiss();
    members = 1;
  }
}

TransposedProduct::~TransposedProduct() {
  if (members > 1) dismiss();
}

void TransposedProduct::dismiss() {
  stop = true;
  sync.arrive_and_wait();
  for (auto& t : team) t.join();
  team.clear();
}

void TransposedProduct::share() {
  const char trans = 'T';
  const arma::blas_int rows = static_cast<arma::blas_int>(A.n_rows);
  const arma::blas_int step = 1;
  const double alpha = 1.0;
  const double beta = 0.0;
  for (arma::uword b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
    const arma::uword first = kColumnAlignment * (b * groups / blocks);
    const arma::uword last = std::min(A.n_cols, kColumnAlignment * ((b + 1) * groups / blocks));
    const arma::blas_int cols = static_cast<arma::blas_int>(last - first);
    arma::blas::gemv<double>(&trans, &rows, &cols, &alpha, A.colptr(first), &rows, x, &step, &beta,
                             z + first, &step);
  }
}

void TransposedProduct::work() {
  for (;;) {
    sync.arrive_and_wait();
    if (stop) return;
    share();
    sync.arrive_and_wait();
  }
}

void TransposedProduct::operator()(const arma::vec& in, arma::vec& out) {
  if (members == 1) {
    out = A.t() * in;
    return;
  }
  out.set_size(A.n_cols);
  x = in.memptr();
  z = out.memptr();
  next.store(0, std::memory_order_relaxed);
  sync.arrive_and_wait();
  share();
  sync.arrive_and_wait();
}

// The library evaluates x'Ax as (x'A) x, and x'A is the product A'x: given it,
// this is the second step of that evaluation, the same BLAS call.
double quadraticForm(const arma::vec& product, const arma::vec& x) {
  const arma::mat value = product.t() * x;
  return value(0, 0);
}

// The longest head of the ranking, at most `size` long and at least one camera, whose
// cost stays within the budget's limit.
arma::uword withinBudget(const arma::uvec& ranking, arma::uword size, const ClusterBudget& budget,
                         const arma::uvec& cameras) {
  std::uint64_t sum = budget.fixed;
  std::uint64_t peak = 0;
  for (arma::uword i = 0; i < size; ++i) {
    const arma::uword q = cameras(ranking(i));
    sum += budget.cost[q];
    peak = std::max(peak, budget.peak[q]);
    if (sum + peak > budget.limit) return std::max<arma::uword>(i, 1);
  }
  return size;
}

}  // namespace

arma::vec replicatorWeights(arma::mat A, int threads) {
  // Again on every use, in case anything else set the library's count.
  pinBlasThreads();
  if (!A.is_square()) throw InternalError("replicatorWeights(): matrix must be square");
  const arma::uword n = A.n_rows;
  A.diag() -= 1.0;
  arma::vec x(n);
  x.fill(1.0 / static_cast<double>(n));

  // Each round needs A'x twice, once in x'Ax and once in the next update, for
  // the same x: it is computed once.
  TransposedProduct product(A, threads);
  arma::vec y;
  product(x, y);
  const double first = quadraticForm(y, x);
  double prev = 0.0;
  double cur = first;
  while ((cur - prev) / first > kTolerance) {
    prev = cur;
    x = x % (y / prev);
    product(x, y);
    cur = quadraticForm(y, x);
  }
  return x;
}

void extractDominantSet(arma::mat A, arma::uvec& selected, arma::uvec& rest, int maxsize,
                        int minsize, int threads, const ClusterBudget* budget,
                        const arma::uvec& cameras) {
  const arma::uword n = A.n_rows;
  const arma::vec x = replicatorWeights(std::move(A), threads);
  if (n == 0) {
    selected.reset();
    return;
  }
  const arma::uvec ranking = arma::sort_index(x, "descend");
  const arma::uvec support = arma::find(x > kSupportThreshold);
  const long long m = static_cast<long long>(support.n_elem);

  long long s = m;
  if (m <= minsize) {
    s = minsize;
  } else if (m > maxsize) {
    s = maxsize;
  }
  s = std::clamp(s, 1LL, static_cast<long long>(n));

  arma::uword size = static_cast<arma::uword>(s);
  if (budget != nullptr) size = withinBudget(ranking, size, *budget, cameras);
  selected = ranking.rows(0, size - 1);
  if (size < n) rest = ranking.rows(size, n - 1);
}

void extractDominantSet(arma::mat A, arma::uvec& selected, arma::uvec& rest, int maxsize,
                        int minsize, int threads) {
  extractDominantSet(std::move(A), selected, rest, maxsize, minsize, threads, nullptr, {});
}

}  // namespace korvane
