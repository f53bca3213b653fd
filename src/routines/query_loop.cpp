#include "routines/query_loop.h"
#include "routines/validate.h"

#include "common/products.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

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

// A group table copies the union of a group's local sets, reading each
// column of x_train once for them all; gathering each local set from x_train
// itself reads one cache line per entry (the next column's prefetched). The
// table pays once a group gathers as many rows as x_train holds (group
// queries x k >= n), where its rows share cache lines. Measured on one
// thread (p = 700, 15 components; prediction seconds, table against none):
// 0.125 against 0.144 at n = 10,000 (100 queries, k = 200), 0.347 against
// 0.367 at n = 20,000 (200 queries, k = 200); below the rule it lost 3% at
// n = 20,000 with k = 50 and 8% at n = 100,000 with k = 200.
bool group_tables_pay_off(arma::uword n, arma::uword group_queries,
                          const FitSettings& settings) {
  const arma::uword k = static_cast<arma::uword>(std::max(settings.n_neighbors, 0));
  return n > 0 && group_queries * k >= n;
}

// The nearest-row screen replaces the double-precision pass over every
// training row with a single-precision one at twice the rate, and then
// gathers and measures the few rows it keeps. It needs the distance space to
// be the predictors themselves (the kept rows' table serves the local sets
// too), enough coordinates for the pass to dominate, and a library large
// against the nearest rows read, so that few rows are kept.
constexpr arma::uword screen_min_coordinates = 32;
constexpr arma::uword screen_min_rows = 4000;
constexpr arma::uword screen_rows_per_nearest = 8;

bool screen_pays_off(const arma::mat& x_train, const arma::mat& d_train,
                     arma::uword nearest) {
  const arma::uword n = d_train.n_rows;
  return nearest > 0 && distance_screen_available() &&
         d_train.memptr() == x_train.memptr() &&
         d_train.n_rows == x_train.n_rows && d_train.n_cols == x_train.n_cols &&
         d_train.n_cols >= screen_min_coordinates && n >= screen_min_rows &&
         nearest * screen_rows_per_nearest <= n;
}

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

namespace {

arma::uword cross_budget(arma::uword training_bytes) {
  return std::min(max_cross_budget, std::max(min_cross_budget, training_bytes));
}

// Every row's sum of squares over the columns in order, each square
// rounded before its sum, as arma::sum(arma::square(x), 1) sums it
// (add_row_squares_of_rows(): four columns per sweep, a quarter of the
// loads and stores of the sums), in one block of rows per thread: each row
// is summed alone, so the sums are the same on any count. Blocks of a few
// thousand rows streamed each column in short pieces and took 1.7 times as
// long as one pass; on one thread a pass over 100,000 x 700 took a tenth of
// a two-thread prediction's time.
arma::vec row_sums_of_squares(const arma::mat& x, int threads) {
  const arma::uword n = x.n_rows;
  arma::vec sums(n, arma::fill::zeros);
  const arma::uword blocks = std::min<arma::uword>(
      std::max(threads, 1), std::max<arma::uword>(n, 1));
  if (blocks <= 1) {
    add_row_squares_of_rows(x.memptr(), n, n, x.n_cols, sums.memptr());
    return sums;
  }
  const arma::uword block_rows = (n + blocks - 1) / blocks;
  QueryThreads run;
  run.threads = threads;
  run_query_tasks(n, block_rows, run, [&]() -> TaskBody {
    return [&](arma::uword task) {
      const arma::uword first = task * block_rows;
      const arma::uword rows = std::min(first + block_rows, n) - first;
      add_row_squares_of_rows(x.memptr() + first, rows, n, x.n_cols,
                              sums.memptr() + first);
    };
  });
  return sums;
}

}  // namespace

arma::uword distance_group_queries(arma::uword n, arma::uword m,
                                   arma::uword training_bytes, int threads) {
  const arma::uword t = static_cast<arma::uword>(std::max(threads, 1));
  const arma::uword budget = cross_budget(training_bytes);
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
                                    arma::uword local_sets,
                                    const FitSettings& settings, int threads,
                                    arma::uword screened_nearest) {
  TrainingTables tables;
  tables.group_queries =
      distance_group_queries(d_train.n_rows, n_queries,
                             x_train.n_elem * sizeof(double), threads);
  if (transposed_rows_pay_off(x_train.n_rows, local_sets, settings))
    tables.x_train_t = x_train.t();
  else
    tables.group_tables =
        group_tables_pay_off(x_train.n_rows, tables.group_queries, settings);
  tables.table_budget =
      cross_budget(x_train.n_elem * sizeof(double)) /
      static_cast<arma::uword>(std::max(threads, 1));
  tables.train_sumsq = row_sums_of_squares(d_train, threads);
  tables.repeated = repeated_rows(d_train, tables.train_sumsq);
  if (screen_pays_off(x_train, d_train, screened_nearest)) {
    // A training row that is not finite has no bound; such a library goes
    // without the screen.
    if (tables.train_sumsq.is_finite()) {
      tables.screen_count = std::min(screened_nearest, d_train.n_rows);
      tables.screen_center = screen_center(d_train);
      tables.screen_allowance = screen_allowance(d_train.n_cols);
    }
  }
  return tables;
}

TrainingTables checked_training_tables(const RoutineData& data,
                                       const FitSettings& settings,
                                       int threads, arma::uword nearest) {
  require_local_set_inputs(data.x_train, data.d_train, settings);
  const arma::uword selected =
      static_cast<arma::uword>(std::max(settings.n_neighbors, 0));
  TrainingTables tables = make_training_tables(
      data.x_train, data.d_train, data.x_query.n_rows, data.x_query.n_rows,
      settings, threads, std::max(selected, nearest));
  if (tables.screen_count > 0) {
    tables.screen_train = &data.d_train;
    tables.screen_queries = &data.d_query;
  }
  return tables;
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
  buffers.group_selected = false;
  if (d_query.n_cols != d_train.n_cols) return;
  const arma::uword available = std::min(end, d_query.n_rows);
  if (available <= start) return;
  // One product for the group instead of one pass over d_train per query.
  buffers.group_rows = d_query.rows(start, available - 1).t();
  row_cross_products(d_train, buffers.group_rows, buffers.group_cross);
  buffers.group_sumsq = arma::sum(arma::square(buffers.group_rows), 0);
  buffers.group_count = available - start;
}

namespace {

// The poll every query_group_size queries, and at the first query of a
// group (tables.group_queries queries) its cross-products.
void start_group_if_due(const TrainingTables& tables, QueryBuffers& buffers,
                        const arma::mat& d_train, const arma::mat& d_query,
                        arma::uword query, arma::uword m) {
  if (query % query_group_size == 0) poll_interrupt();
  const arma::uword group = tables.group_queries;
  if (query % group == 0)
    prepare_query_group(buffers, d_train, d_query, query,
                        std::min(query + group, m));
}

bool in_group(const QueryBuffers& buffers, arma::uword query) {
  return query >= buffers.group_start &&
         query - buffers.group_start < buffers.group_count;
}

// The query's distances once its group is started: from the group's
// cross-products (or, after select_query_group(), its column of them),
// else by a product of its own.
void group_distances(const TrainingTables& tables, QueryBuffers& buffers,
                     const arma::mat& d_train, const arma::mat& d_query,
                     arma::uword query) {
  if (!in_group(buffers, query)) {
    query_distances(d_train, tables.train_sumsq, d_query, query,
                    buffers.distances);
    share_repeated_distances(tables.repeated, buffers.distances);
    return;
  }
  const double* column = buffers.group_cross.colptr(query - buffers.group_start);
  if (buffers.group_selected) {
    std::copy(column, column + buffers.distances.n_elem,
              buffers.distances.begin());
    return;
  }
  distances_from_cross(tables.train_sumsq, column,
                       buffers.group_sumsq[query - buffers.group_start],
                       buffers.distances);
  share_repeated_distances(tables.repeated, buffers.distances);
}

}  // namespace

void distances_for_query(const TrainingTables& tables, QueryBuffers& buffers,
                         const arma::mat& d_train, const arma::mat& d_query,
                         arma::uword query, arma::uword m) {
  start_group_if_due(tables, buffers, d_train, d_query, query, m);
  group_distances(tables, buffers, d_train, d_query, query);
}

namespace {

// Marks `chosen` (training rows) in `wanted`, counting the rows newly
// marked in `rows`.
template <typename Rows>
void mark_rows(const Rows& chosen, std::vector<char>& wanted, arma::uword& rows) {
  for (const arma::uword row : chosen)
    if (!wanted[row]) {
      wanted[row] = 1;
      ++rows;
    }
}

// The group's table: the `rows` training rows marked in `wanted` (one
// entry per row of x_train), one per column, with each row's column in
// buffers.table_slot; none (buffers.group_table left empty, the queries
// gathering from x_train) when they do not fit the thread's budget.
void copy_group_table(const TrainingTables& tables, QueryBuffers& buffers,
                      const arma::mat& x_train, const std::vector<char>& wanted,
                      arma::uword rows) {
  const arma::uword n = x_train.n_rows, p = x_train.n_cols;
  if (rows == 0 || rows * p * sizeof(double) > tables.table_budget) return;
  std::vector<arma::uword> union_rows;
  union_rows.reserve(rows);
  buffers.table_slot.set_size(n);
  for (arma::uword t = 0; t < n; ++t)
    if (wanted[t]) {
      buffers.table_slot[t] = union_rows.size();
      union_rows.push_back(t);
    }
  copy_rows_to_table(x_train, union_rows, buffers.group_table);
}

// Every query's distances and chosen rows for the group whose
// cross-products prepare_query_group() just made, and the group's table:
// the union of the rows its local sets gather, when it fits the thread's
// budget (else the queries gather from x_train itself). The distances and
// selections are those each query would make in its turn, in the same
// arithmetic.
void select_query_group(const TrainingTables& tables, QueryBuffers& buffers,
                        const arma::mat& x_train, const FitSettings& settings) {
  const arma::uword n = buffers.distances.n_elem;
  const arma::uword count = buffers.group_count;
  const arma::uword nearest = std::min<arma::uword>(
      n, static_cast<arma::uword>(std::max(settings.n_neighbors, 0)));
  buffers.selections.resize(count);
  LocalSet chosen;
  std::vector<char> wanted(n, 0);
  arma::uword rows = 0;
  for (arma::uword c = 0; c < count; ++c) {
    double* column = buffers.group_cross.colptr(c);
    distances_from_cross(tables.train_sumsq, column, buffers.group_sumsq[c],
                         buffers.distances);
    share_repeated_distances(tables.repeated, buffers.distances);
    std::copy(buffers.distances.begin(), buffers.distances.end(), column);
    select_local_rows(chosen, buffers.distances, n, settings,
                      buffers.neighbor_index, buffers.similarity);
    GroupSelection& selection = buffers.selections[c];
    selection.row_index = std::move(chosen.row_index);
    selection.weights = std::move(chosen.weights);
    selection.nearest = buffers.neighbor_index.head(nearest);
    selection.min_distance = chosen.min_distance;
    mark_rows(selection.row_index, wanted, rows);
  }
  buffers.group_selected = true;
  buffers.group_table.reset();
  copy_group_table(tables, buffers, x_train, wanted, rows);
}

}  // namespace

namespace {

// ---- Local sets under the nearest-row screen --------------------------------

// A query keeps at most this share of the training rows (1 / 16) beyond
// the nearest rows it reads: past it (data too spread for single precision
// to tell rows apart, say), gathering the extra rows would cost more than
// one pass over x_train, and the query takes the full search instead.
constexpr arma::uword screen_fallback_share = 16;

// Query `query`'s distances to every training row by a product of its own
// (equal rows sharing one distance), then its local set: the full search,
// for a query the screen leaves to it.
void full_search_local_set(const TrainingTables& tables, QueryBuffers& buffers,
                           LocalSet& local, const arma::mat& x_train,
                           const arma::mat& y_train, const arma::mat& x_query,
                           const arma::mat& d_train, const arma::mat& d_query,
                           arma::uword query, const FitSettings& settings) {
  query_distances(d_train, tables.train_sumsq, d_query, query,
                  buffers.distances);
  share_repeated_distances(tables.repeated, buffers.distances);
  buffers.query_row = x_query.row(query).t();
  prepare_local_set(local, x_train, tables.x_train_t, y_train,
                    buffers.distances, buffers.query_row, settings,
                    buffers.neighbor_index, buffers.similarity);
}

// Query c of `screened`'s candidate rows (screen_candidates), ascending;
// none where there are too many, for the full search.
void candidates_or_none(const TrainingTables& tables,
                        const ScreenedProducts& screened, arma::uword c,
                        double query_sumsq,
                        std::vector<arma::uword>& candidates) {
  screen_candidates(screened, c, tables.screen_allowance, query_sumsq,
                    tables.screen_count, candidates);
  const arma::uword n = tables.train_sumsq.n_elem;
  if (candidates.size() > tables.screen_count + n / screen_fallback_share)
    candidates.clear();
}

// Query c of the group's candidate rows (screen_candidates), ascending; none
// where there are too many, for the full search.
void screened_candidates(const TrainingTables& tables, QueryBuffers& buffers,
                         arma::uword c, std::vector<arma::uword>& candidates) {
  candidates_or_none(tables, buffers.screened, c, buffers.group_sumsq[c],
                     candidates);
}

// The first query of a group under the screen: the group's query rows and
// their sums of squares, as prepare_query_group() makes them, and their
// single-precision products with the training rows; where the call gathers
// through group tables, also every query's candidates and the table of
// their union, when it fits the thread's budget.
void prepare_screened_group(const TrainingTables& tables, QueryBuffers& buffers,
                            const arma::mat& x_train, const arma::mat& d_train,
                            const arma::mat& d_query, arma::uword start,
                            arma::uword end) {
  buffers.group_start = start;
  buffers.group_count = 0;
  buffers.group_selected = false;
  buffers.group_table.reset();
  buffers.group_candidates.clear();
  if (d_query.n_cols != d_train.n_cols) return;
  const arma::uword available = std::min(end, d_query.n_rows);
  if (available <= start) return;
  buffers.group_rows = d_query.rows(start, available - 1).t();
  buffers.group_sumsq = arma::sum(arma::square(buffers.group_rows), 0);
  // Within a round the round's shared pass has found the candidates.
  ScreenRound* round = buffers.screen_round;
  if (round == nullptr) {
    screened_cross_products(d_train, tables.screen_center, buffers.group_rows,
                            buffers.screened);
    screen_row_bounds(tables.screen_allowance, tables.train_sumsq,
                      buffers.screened);
  }
  const arma::uword count = available - start;
  buffers.group_count = count;
  if (!tables.group_tables) return;

  const arma::uword n = d_train.n_rows;
  buffers.group_candidates.resize(count);
  std::vector<char> wanted(n, 0);
  arma::uword rows = 0;
  for (arma::uword c = 0; c < count; ++c) {
    if (round != nullptr)
      buffers.group_candidates[c] =
          std::move(round->candidates[start + c - round->first]);
    else
      screened_candidates(tables, buffers, c, buffers.group_candidates[c]);
    mark_rows(buffers.group_candidates[c], wanted, rows);
  }
  copy_group_table(tables, buffers, x_train, wanted, rows);
}

// Query `query`'s distances and local set under the screen, once its group
// is prepared: its candidates' rows (from the group table, the transposed
// training rows or x_train itself) give their exact distances and then the
// local set; every other row is at an infinite distance, farther than any
// the query reads. The distances, the nearest rows and their order are the
// full search's; the selection runs over the candidates alone, so the
// kernel's spread is summed over the same rows in another order.
void screened_local_set(const TrainingTables& tables, QueryBuffers& buffers,
                        LocalSet& local, const arma::mat& x_train,
                        const arma::mat& y_train, const arma::mat& x_query,
                        const arma::mat& d_train, const arma::mat& d_query,
                        arma::uword query, const FitSettings& settings) {
  const arma::uword n = x_train.n_rows;
  const arma::uword c = query - buffers.group_start;
  if (!buffers.group_candidates.empty())
    buffers.candidates = std::move(buffers.group_candidates[c]);
  else if (buffers.screen_round != nullptr)
    buffers.candidates = std::move(
        buffers.screen_round->candidates[query - buffers.screen_round->first]);
  else
    screened_candidates(tables, buffers, c, buffers.candidates);
  const std::vector<arma::uword>& candidates = buffers.candidates;
  const arma::uword count = candidates.size();
  if (count == 0) {
    // Too many rows kept: the full search, as without the screen.
    full_search_local_set(tables, buffers, local, x_train, y_train, x_query,
                          d_train, d_query, query, settings);
    return;
  }

  // The candidates' exact distances, from their rows where a row-major
  // source holds them (the group table or the transposed training rows,
  // which then serve the local set too), else from their rows gathered
  // once from x_train.
  const arma::vec query_column = buffers.group_rows.col(c);
  const arma::mat* table = !buffers.group_table.is_empty() ? &buffers.group_table
                           : !tables.x_train_t.is_empty()  ? &tables.x_train_t
                                                           : nullptr;
  const bool from_group = table == &buffers.group_table;
  arma::vec& cross = buffers.candidate_cross;
  if (table != nullptr) {
    std::vector<const double*>& sources = buffers.candidate_sources;
    sources.resize(count);
    for (arma::uword i = 0; i < count; ++i)
      sources[i] = table->colptr(from_group ? buffers.table_slot[candidates[i]]
                                            : candidates[i]);
    screened_exact_cross(sources, query_column, cross);
  } else {
    gather_rows(x_train, candidates, buffers.candidate_rows);
    screened_exact_cross(buffers.candidate_rows, query_column, cross);
  }
  const double query_sumsq = buffers.group_sumsq[c];
  buffers.distances.fill(std::numeric_limits<double>::infinity());
  for (arma::uword i = 0; i < count; ++i) {
    const arma::uword t = candidates[i];
    buffers.distances[t] = distance_from_cross(
        tables.train_sumsq[t], query_sumsq, cross[i]);
  }
  // A repeated row and the row it repeats are candidates together (their
  // screened values are the same).
  share_repeated_distances(tables.repeated, buffers.distances);
  arma::vec& near = buffers.candidate_distances;
  near.set_size(count);
  for (arma::uword i = 0; i < count; ++i) near[i] = buffers.distances[candidates[i]];

  // The selection, over the candidates in row order: the same rows, ties
  // to the lower row number, as over all rows.
  const bool robust = settings.robust_method != RobustMethod::none;
  buffers.candidate_similarity.set_size(count);
  buffers.candidate_order.set_size(count);
  similarity_weights(near, count, static_cast<arma::uword>(settings.n_neighbors),
                     settings.kernel_width, buffers.candidate_similarity,
                     buffers.candidate_order, robust);
  local.min_distance = near.min();
  const arma::uvec chosen = arma::find(buffers.candidate_similarity > 0.0);
  local.weights = buffers.candidate_similarity.elem(chosen);
  const arma::uword selected = std::min<arma::uword>(
      n, static_cast<arma::uword>(std::max(settings.n_neighbors, 0)));
  for (arma::uword j = 0; j < selected; ++j)
    buffers.neighbor_index[j] = candidates[buffers.candidate_order[j]];
  arma::uvec training_rows(chosen.n_elem);
  for (arma::uword j = 0; j < chosen.n_elem; ++j)
    training_rows[j] = candidates[chosen[j]];

  buffers.query_row = x_query.row(query).t();
  if (table != nullptr) {
    local.row_index = std::move(training_rows);
    buffers.table_columns =
        from_group ? arma::uvec(buffers.table_slot.elem(local.row_index))
                   : local.row_index;
    complete_local_set(local, x_train, *table, buffers.table_columns, y_train,
                       buffers.query_row, settings);
    return;
  }
  // The candidates as a small library of their own: the local set is made
  // in it (its rows numbered among the candidates, the same values in the
  // same order as in x_train), then its rows take their training numbers.
  local.row_index = chosen;
  complete_local_set(local, buffers.candidate_rows, arma::mat(),
                     y_train.rows(arma::uvec(candidates)), buffers.query_row,
                     settings);
  local.row_index = std::move(training_rows);
}

}  // namespace

bool screen_rounds_pay_off(const TrainingTables& tables, arma::uword m,
                           int threads) {
  return tables.screen_count > 0 && tables.screen_train != nullptr &&
         tables.screen_queries != nullptr && threads > 1 &&
         m > tables.group_queries &&
         tables.screen_queries->n_cols == tables.screen_train->n_cols;
}

void prepare_screen_round(const TrainingTables& tables, arma::uword first,
                          arma::uword end, int threads, ScreenRound& round) {
  const arma::mat& d_train = *tables.screen_train;
  const arma::mat& d_query = *tables.screen_queries;
  const arma::uword n = d_train.n_rows;
  end = std::min(end, d_query.n_rows);
  const arma::uword count = end > first ? end - first : 0;
  round.first = first;
  round.candidates.assign(count, std::vector<arma::uword>());
  if (count == 0) return;
  // The round's queries as each group takes them (prepare_screened_group):
  // their rows, their sums of squares and their screened products, which
  // depend on neither the group nor the block of rows that makes them.
  const arma::mat rows = d_query.rows(first, end - 1).t();
  const arma::rowvec sumsq = arma::sum(arma::square(rows), 0);
  ScreenedProducts screened;
  begin_screened_products(n, tables.screen_center, rows, screened);
  QueryThreads shared;
  shared.threads = threads;
  // Blocks of whole chunks of rows, as one pass packs them.
  const arma::uword chunk = screen_chunk_rows(d_train.n_cols);
  const arma::uword t = static_cast<arma::uword>(std::max(threads, 1));
  const arma::uword chunks = (n + chunk - 1) / chunk;
  const arma::uword block = std::max<arma::uword>(1, (chunks + t - 1) / t) * chunk;
  run_query_tasks(n, block, shared, [&]() -> TaskBody {
    return [&](arma::uword task) {
      const arma::uword row = task * block;
      screened_cross_rows(d_train, tables.screen_center, row,
                          std::min(row + block, n), screened);
    };
  });
  screen_row_bounds(tables.screen_allowance, tables.train_sumsq, screened);
  // Each query's candidates, queries shared out a few at a time.
  constexpr arma::uword candidate_task_queries = 4;
  run_query_tasks(count, candidate_task_queries, shared, [&]() -> TaskBody {
    return [&](arma::uword task) {
      const arma::uword from = task * candidate_task_queries;
      const arma::uword to = std::min(from + candidate_task_queries, count);
      for (arma::uword c = from; c < to; ++c)
        candidates_or_none(tables, screened, c, sumsq[c], round.candidates[c]);
    };
  });
}

void local_set_for_query(const TrainingTables& tables, QueryBuffers& buffers,
                         LocalSet& local, const arma::mat& x_train,
                         const arma::mat& y_train, const arma::mat& x_query,
                         const arma::mat& d_train, const arma::mat& d_query,
                         arma::uword query, const FitSettings& settings) {
  if (tables.screen_count > 0) {
    if (query % query_group_size == 0) poll_interrupt();
    if (query % tables.group_queries == 0)
      prepare_screened_group(tables, buffers, x_train, d_train, d_query, query,
                             std::min(query + tables.group_queries,
                                      x_query.n_rows));
    if (in_group(buffers, query)) {
      screened_local_set(tables, buffers, local, x_train, y_train, x_query,
                         d_train, d_query, query, settings);
      return;
    }
    // Rows that the group lacks take the per-query path, which raises
    // their errors.
    full_search_local_set(tables, buffers, local, x_train, y_train, x_query,
                          d_train, d_query, query, settings);
    return;
  }
  start_group_if_due(tables, buffers, d_train, d_query, query, x_query.n_rows);
  if (tables.group_tables && query == buffers.group_start &&
      buffers.group_count > 0)
    select_query_group(tables, buffers, x_train, settings);
  group_distances(tables, buffers, d_train, d_query, query);
  buffers.query_row = x_query.row(query).t();
  if (!(buffers.group_selected && in_group(buffers, query))) {
    prepare_local_set(local, x_train, tables.x_train_t, y_train,
                      buffers.distances, buffers.query_row, settings,
                      buffers.neighbor_index, buffers.similarity);
    return;
  }
  // Each selection serves its query once.
  GroupSelection& selection = buffers.selections[query - buffers.group_start];
  std::copy(selection.nearest.begin(), selection.nearest.end(),
            buffers.neighbor_index.begin());
  local.row_index = std::move(selection.row_index);
  local.weights = std::move(selection.weights);
  local.min_distance = selection.min_distance;
  if (buffers.group_table.is_empty()) {
    complete_local_set(local, x_train, arma::mat(), y_train,
                       buffers.query_row, settings);
    return;
  }
  buffers.table_columns = buffers.table_slot.elem(local.row_index);
  complete_local_set(local, x_train, buffers.group_table,
                     buffers.table_columns, y_train, buffers.query_row,
                     settings);
}

}  // namespace korvane
