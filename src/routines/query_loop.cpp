#include "routines/query_loop.h"
#include "routines/validate.h"

#include <algorithm>
#include <cstdint>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace korvane {

namespace {

// Gathering a few rows from a column-major x_train touches one cache line per
// entry, where from a row-major copy each row is a few contiguous lines. The
// copy costs a pass over x_train and its size in memory; what it saves grows
// with the rows gathered. Measured on one thread (n = 20,000, p = 700):
// the transpose took 0.27 s (13.5 us per training row) and saved 4.5 to 5.4 us
// per gathered row (k = 200 to 1,000 neighbours), so it pays off once a call
// gathers about three times n rows (m k >= 3 n); below that, as for 200
// queries with k = 200 of 20,000 rows, the call is faster without it, and it
// never holds a second copy of x_train. Once a quarter of the rows or more are
// gathered per query, the columns are read nearly whole anyway. Both gathers
// give the same numbers bit for bit (the centre sums run in the same order).
constexpr arma::uword transpose_payback_rows = 3;

bool transposed_rows_pay_off(arma::uword n, arma::uword m,
                             const FitSettings& settings) {
  const arma::uword k = static_cast<arma::uword>(std::max(settings.n_neighbors, 0));
  return 4 * k <= n && m * k >= transpose_payback_rows * n;
}

// The memory budget of the threads' distance cross-products together: the
// training matrix's own size, but at least enough for groups of a useful
// size over small libraries and at most a quarter of a GiB.
constexpr arma::uword min_cross_budget = arma::uword(16) << 20;
constexpr arma::uword max_cross_budget = arma::uword(256) << 20;

// The cross-product kernel's query tile.
constexpr arma::uword cross_query_tile = 6;

// Size of a transparent huge page on x86-64 and most arm64 kernels.
constexpr std::uintptr_t huge_page_bytes = std::uintptr_t(1) << 21;

}  // namespace

void prefer_huge_pages(double* memory, arma::uword n_elem) {
#ifdef MADV_HUGEPAGE
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t end = start + n_elem * sizeof(double);
  const std::uintptr_t first = (start + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
  const std::uintptr_t last = end & ~(huge_page_bytes - 1);
  if (last > first)
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)memory;
  (void)n_elem;
#endif
}

void reserve_local_set(LocalSet& local, arma::uword n, arma::uword p,
                       const FitSettings& settings) {
  const arma::uword rows = std::min<arma::uword>(
      n, static_cast<arma::uword>(std::max(settings.n_neighbors, 1)));
  local.x_centered.set_size(rows, p);
  prefer_huge_pages(local.x_centered.memptr(), local.x_centered.n_elem);
}

arma::uword distance_group_queries(arma::uword n, arma::uword m,
                                   arma::uword training_bytes, int threads) {
  const arma::uword t = static_cast<arma::uword>(std::max(threads, 1));
  const arma::uword budget = std::min(
      max_cross_budget, std::max(min_cross_budget, training_bytes));
  const arma::uword by_memory =
      budget / t / (std::max<arma::uword>(n, 1) * sizeof(double));
  // As many rounds of one group per thread as keep groups within the
  // largest size, then groups of equal size.
  const arma::uword share = t * max_group_queries;
  const arma::uword rounds = std::max<arma::uword>(1, (m + share - 1) / share);
  const arma::uword balanced = (m + t * rounds - 1) / (t * rounds);
  const arma::uword wanted = std::min(balanced, by_memory);
  const arma::uword tiled =
      (wanted + cross_query_tile - 1) / cross_query_tile * cross_query_tile;
  return std::max(query_group_size, tiled);
}

TrainingTables make_training_tables(const arma::mat& x_train,
                                    const arma::mat& d_train,
                                    arma::uword n_queries,
                                    const FitSettings& settings, int threads) {
  TrainingTables tables;
  tables.group_queries =
      distance_group_queries(d_train.n_rows, n_queries,
                             x_train.n_elem * sizeof(double), threads);
  if (transposed_rows_pay_off(x_train.n_rows, n_queries, settings))
    tables.x_train_t = x_train.t();
  tables.train_sumsq = arma::sum(arma::square(d_train), 1);
  tables.repeated = repeated_rows(d_train);
  return tables;
}

TrainingTables checked_training_tables(const RoutineData& data,
                                       const FitSettings& settings,
                                       int threads) {
  require_local_set_inputs(data.x_train, data.d_train, settings);
  return make_training_tables(data.x_train, data.d_train, data.x_query.n_rows,
                              settings, threads);
}

FitSettings single_count_settings(int n_comp, const RoutineData& data,
                                  const LocalFitOptions& options,
                                  PlsMethod method) {
  return make_fit_settings(static_cast<arma::uword>(std::max(1, n_comp)),
                           data.x_train.n_rows, data.x_train.n_cols,
                           data.y_train.n_cols, options, method);
}

QueryBuffers make_query_buffers(arma::uword n) {
  QueryBuffers buffers;
  buffers.distances.zeros(n);
  buffers.neighbor_index.zeros(n);
  buffers.similarity.zeros(n);
  return buffers;
}

void prepare_query_workspace(QueryWorkspace& work, arma::uword n,
                             arma::uword p, const FitSettings& settings) {
  work.buffers = make_query_buffers(n);
  reserve_local_set(work.local, n, p, settings);
}

arma::uword task_first_query(arma::uword task, arma::uword task_queries) {
  return task * task_queries;
}

arma::uword task_end_query(arma::uword task, arma::uword task_queries,
                           arma::uword m) {
  return std::min(task_first_query(task, task_queries) + task_queries, m);
}

void prepare_query_group(QueryBuffers& buffers, const arma::mat& d_train,
                         const arma::mat& d_query, arma::uword start,
                         arma::uword end) {
  buffers.group_start = start;
  buffers.group_count = 0;
  if (d_query.n_cols != d_train.n_cols) return;
  const arma::uword available = std::min(end, d_query.n_rows);
  if (available <= start) return;
  // One product for the group instead of one pass over d_train per query.
  buffers.group_rows = d_query.rows(start, available - 1).t();
  row_cross_products(d_train, buffers.group_rows, buffers.group_cross);
  buffers.group_sumsq = arma::sum(arma::square(buffers.group_rows), 0);
  buffers.group_count = available - start;
}

void distances_for_query(const TrainingTables& tables, QueryBuffers& buffers,
                         const arma::mat& d_train, const arma::mat& d_query,
                         arma::uword query, arma::uword m) {
  if (query % query_group_size == 0) poll_interrupt();
  const arma::uword group = tables.group_queries;
  if (query % group == 0)
    prepare_query_group(buffers, d_train, d_query, query,
                        std::min(query + group, m));
  if (query >= buffers.group_start &&
      query - buffers.group_start < buffers.group_count) {
    const arma::uword column = query - buffers.group_start;
    distances_from_cross(tables.train_sumsq,
                         buffers.group_cross.colptr(column),
                         buffers.group_sumsq[column], buffers.distances);
  } else {
    query_distances(d_train, tables.train_sumsq, d_query, query,
                    buffers.distances);
  }
  share_repeated_distances(tables.repeated, buffers.distances);
}

void local_set_for_query(const TrainingTables& tables, QueryBuffers& buffers,
                         LocalSet& local, const arma::mat& x_train,
                         const arma::mat& y_train, const arma::mat& x_query,
                         const arma::mat& d_train, const arma::mat& d_query,
                         arma::uword query, const FitSettings& settings) {
  distances_for_query(tables, buffers, d_train, d_query, query,
                      x_query.n_rows);
  buffers.query_row = x_query.row(query).t();
  prepare_local_set(local, x_train, tables.x_train_t, y_train,
                    buffers.distances, buffers.query_row, settings,
                    buffers.neighbor_index, buffers.similarity);
}

}  // namespace korvane
