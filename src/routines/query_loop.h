// The machinery the local-model routines share: each query's distances and
// local set, the threads' workspaces, the query loop, and one query's models
// for several component counts.
#ifndef KORVANE_ROUTINES_QUERY_LOOP_H
#define KORVANE_ROUTINES_QUERY_LOOP_H

#include "routines/routines.h"

#include <memory>

namespace korvane {

// Queries per interrupt poll in the general and local routines, and the
// fewest queries whose distance cross-products one product forms (the R
// layer cuts its chunks of these routines' queries on multiples of it).
constexpr arma::uword query_group_size = 16;

// Queries whose distance cross-products one product forms, and so one task
// of the query loop: a call of m queries over n training rows (x_train
// `training_bytes` long) on `threads` threads. Each product streams d_train
// past its queries once, so the groups are as large as the threads'
// share of the queries allows (up to max_group_queries a group, groups
// balanced in size), within a memory budget for the threads' n x group
// cross-products together (x_train's size, between 16 and 256 MiB); never
// fewer than query_group_size. A multiple of 6, the cross-product kernel's
// query tile, except at that floor. A query's cross-products are the same
// bit for bit whichever group holds it (row_cross_products), so the group
// size never changes a result.
constexpr arma::uword max_group_queries = 240;
arma::uword distance_group_queries(arma::uword n, arma::uword m,
                                   arma::uword training_bytes, int threads);

// What every query of a general or local call reads on the training side:
// built once per call and shared, read-only, by every thread of the call.
struct TrainingTables {
  arma::vec train_sumsq;      // row sums of squares of d_train
  RepeatedRows repeated;      // rows of d_train equal to an earlier row
  // Transpose of x_train (p x n) when the call's local sets gather enough
  // rows to pay for it and local sets are small against n, else empty: see
  // transposed_rows_pay_off().
  arma::mat x_train_t;
  // Queries per distance group and task (distance_group_queries).
  arma::uword group_queries = query_group_size;
  // Whether local_set_for_query chooses a group's rows at its first query
  // and gathers them through a group table (used when x_train_t is not
  // made): each column of x_train is then read once per group for all its
  // local sets, where gathering each local set from x_train itself reads a
  // cache line for every entry.
  bool group_tables = false;
  // Bytes that one thread's group table may take; a group whose rows need
  // more gathers from x_train itself.
  arma::uword table_budget = 0;
  // The nearest-row screen (screened_cross_products): the most nearest
  // rows any step of the call reads (0: no screen), the screen's centre and
  // its allowance. See screen_pays_off().
  arma::uword screen_count = 0;
  arma::vec screen_center;
  ScreenAllowance screen_allowance;
  // The call's distance rows, which the screen's shared passes read (see
  // ScreenRound): set with the screen by checked_training_tables(), whose
  // data outlive the tables.
  const arma::mat* screen_train = nullptr;
  const arma::mat* screen_queries = nullptr;
};

// The tables of a call of `n_queries` queries on `threads` threads that
// gathers `local_sets` local sets in all (one per query, or several).
// `screened_nearest` > 0 asks for the nearest-row screen, for calls whose
// queries read no more than that many nearest rows (one local set each,
// through local_set_for_query); it is used where it pays off.
TrainingTables make_training_tables(const arma::mat& x_train,
                                    const arma::mat& d_train,
                                    arma::uword n_queries,
                                    arma::uword local_sets,
                                    const FitSettings& settings, int threads,
                                    arma::uword screened_nearest = 0);

// The start of every local-model routine's query loop: its data and
// settings checked (require_local_set_inputs), then the training tables for
// its queries on `threads` threads, screened for the settings' n_neighbors
// nearest rows, or `nearest` where a query reads more.
TrainingTables checked_training_tables(const RoutineData& data,
                                       const FitSettings& settings,
                                       int threads, arma::uword nearest = 0);

// One query's chosen rows (select_local_rows), kept from its group's
// selection until the query's turn.
struct GroupSelection {
  arma::uvec row_index;
  arma::vec weights;
  arma::uvec nearest;  // the selection's first n_neighbors rows, in its order
  double min_distance = 0.0;
};

// Under the nearest-row screen on several threads, the queries run in
// rounds of one group per thread: the screen passes over the library once
// for all of a round's queries, every thread taking a block of its rows,
// and each query's candidate rows are found before the round's groups are
// shared out. Each group packing the whole library for its own pass had
// cost two threads a tenth of their time at 100,000 rows. The candidates
// are those each group's own pass finds.
struct ScreenRound {
  arma::uword first = 0;  // the round's first query
  std::vector<std::vector<arma::uword>> candidates;  // per query of the round
};

// Work buffers of one thread's queries, allocated once per call and thread
// and reused by every query it runs.
struct QueryBuffers {
  arma::vec distances;        // n
  arma::uvec neighbor_index;  // n
  arma::vec similarity;       // n: the current query's similarity weights
  arma::vec query_row;        // p: the current query's predictor row
  // Cross-products of d_train with the current group's d_query rows
  // (n x group size) and those rows' sums of squares.
  arma::mat group_rows;       // r x group size: the group's d_query rows
  arma::mat group_cross;
  arma::rowvec group_sumsq;
  arma::uword group_start = 0;
  arma::uword group_count = 0;  // queries of the group with cross-products
  // When the call gathers local sets through group tables
  // (TrainingTables::group_tables), every query's distances (over its
  // column of group_cross) and chosen rows are made at the group's first
  // query, and the rows that the group's local sets gather are copied into
  // group_table, one per column (training row t in column table_slot(t)).
  bool group_selected = false;             // reset by prepare_query_group()
  std::vector<GroupSelection> selections;  // one per query of the group
  arma::mat group_table;                   // p x rows gathered, or empty
  arma::uvec table_slot;                   // n
  arma::uvec table_columns;                // the current query's local rows
  // Under the nearest-row screen: the group's single-precision products,
  // each query's candidate rows (ascending; all of the group's at its first
  // query when it gathers through a group table, else the current query's
  // alone), the current query's candidates' rows where no table holds them
  // (gathered from x_train), their exact cross-products, distances and
  // selection.
  ScreenedProducts screened;
  ScreenRound* screen_round = nullptr;  // the current round, if any
  std::vector<std::vector<arma::uword>> group_candidates;
  std::vector<arma::uword> candidates;
  arma::mat candidate_rows;                      // candidates x p
  std::vector<const double*> candidate_sources;  // their rows in a table
  arma::vec candidate_cross;
  arma::vec candidate_distances;
  arma::vec candidate_similarity;
  arma::uvec candidate_order;
};

QueryBuffers make_query_buffers(arma::uword n);

// Cross-products of d_train with d_query rows start ... end - 1 in one
// matrix product. Rows that d_query lacks, or rows of the wrong width, are
// left to the per-query path, which raises their errors.
void prepare_query_group(QueryBuffers& buffers, const arma::mat& d_train,
                         const arma::mat& d_query, arma::uword start,
                         arma::uword end);

// Every query_group_size queries a poll for a user interrupt; at the first
// query of every group (tables.group_queries queries, the task that holds
// the query) the group's distance cross-products. Then the
// distances from query i to every training row (from the group's
// cross-products when it has them; equal rows of d_train share one
// distance) and that query's local training set, written over `local`. The
// routines keep one LocalSet per thread so that its h x p matrices reuse
// their storage from query to query. Groups start at multiples of
// tables.group_queries from the call's first query whichever thread runs
// them; and a query's distances do not depend on its group anyway.
void local_set_for_query(const TrainingTables& tables, QueryBuffers& buffers,
                         LocalSet& local, const arma::mat& x_train,
                         const arma::mat& y_train, const arma::mat& x_query,
                         const arma::mat& d_train, const arma::mat& d_query,
                         arma::uword query, const FitSettings& settings);

// The distance part of local_set_for_query: buffers.distances for query
// `query` of the call's m queries.
void distances_for_query(const TrainingTables& tables, QueryBuffers& buffers,
                         const arma::mat& d_train, const arma::mat& d_query,
                         arma::uword query, arma::uword m);

// One thread's records for the general, local and per-count routines: its
// buffers and the local set and model that every query it runs overwrites.
struct QueryWorkspace {
  QueryBuffers buffers;
  LocalSet local;
  QueryModel model;
};

// Sizes a thread's workspace for queries over n training rows of p
// predictors (see make_query_buffers and reserve_local_set).
void prepare_query_workspace(QueryWorkspace& work, arma::uword n,
                             arma::uword p, const FitSettings& settings);

// Queries first ... last - 1 of query task `task` (`task_queries` queries
// per task, the last task possibly fewer).
arma::uword task_first_query(arma::uword task, arma::uword task_queries);
arma::uword task_end_query(arma::uword task, arma::uword task_queries,
                           arma::uword m);

// Whether a call's queries run in screen rounds (ScreenRound): under the
// screen, on several threads, with more than one group of queries.
bool screen_rounds_pay_off(const TrainingTables& tables, arma::uword m,
                           int threads);

// Queries first ... end - 1 of a call under the screen: their candidate
// rows into `round`, from one pass over the library shared out over
// `threads` threads.
void prepare_screen_round(const TrainingTables& tables, arma::uword first,
                          arma::uword end, int threads, ScreenRound& round);

// The query loop of the general, local and per-count routines: tasks of
// tables.group_queries queries on the threads of `run`. Every thread makes
// one Workspace for the whole call, or for each round under the screen's
// rounds (its member `query`, a QueryWorkspace, prepared for n rows and p
// predictors, then `setup(workspace)` for what the routine keeps beside
// it), and for each task it takes runs `query(workspace, i)` for the
// task's queries in order, each after a stop check, then
// `task_done(workspace, task)`; tasks keep their numbers over the whole
// call. `setup` receives the shared pointer, so that a routine may keep
// the thread's workspace past the loop.
template <typename Workspace, typename Setup, typename Query,
          typename TaskDone>
void run_local_queries(arma::uword m, arma::uword n, arma::uword p,
                       const FitSettings& settings,
                       const TrainingTables& tables, const QueryThreads& run,
                       Setup setup, Query query, TaskDone task_done) {
  const arma::uword task_queries = tables.group_queries;
  ScreenRound round;
  ScreenRound* current_round = nullptr;
  arma::uword first_task = 0;  // the task numbers of the round's first group
  const WorkerFactory make_worker = [&]() -> TaskBody {
    // One workspace per thread for the whole call (for each round, under
    // the screen's rounds): each query overwrites its local set and model
    // in place, so their matrices are not allocated anew for every query.
    auto work = std::make_shared<Workspace>();
    prepare_query_workspace(work->query, n, p, settings);
    work->query.buffers.screen_round = current_round;
    setup(work);
    return [&, work](arma::uword round_task) {
      const arma::uword task = first_task + round_task;
      const arma::uword end = task_end_query(task, task_queries, m);
      for (arma::uword i = task_first_query(task, task_queries); i < end;
           ++i) {
        stop_if_told();
        query(*work, i);
      }
      task_done(*work, task);
    };
  };
  if (!screen_rounds_pay_off(tables, m, run.threads)) {
    run_query_tasks(m, task_queries, run, make_worker);
    return;
  }
  const arma::uword round_queries =
      task_queries * static_cast<arma::uword>(run.threads);
  current_round = &round;
  for (arma::uword start = 0; start < m; start += round_queries) {
    const arma::uword end = std::min(start + round_queries, m);
    prepare_screen_round(tables, start, end, run.threads, round);
    first_task = start / task_queries;
    run_query_tasks(end - start, task_queries, run, make_worker);
  }
}

// The workspace of the routines that keep nothing per thread beside it.
struct PlainWorkspace {
  QueryWorkspace query;
};

// The same loop for those routines: `query(query_workspace, i)`.
template <typename Query>
void run_local_queries(arma::uword m, arma::uword n, arma::uword p,
                       const FitSettings& settings,
                       const TrainingTables& tables, const QueryThreads& run,
                       Query query) {
  run_local_queries<PlainWorkspace>(
      m, n, p, settings, tables, run,
      [](const std::shared_ptr<PlainWorkspace>&) {},
      [&](PlainWorkspace& work, arma::uword i) { query(work.query, i); },
      [](PlainWorkspace&, arma::uword) {});
}

// The whole query loop of a routine with the plain workspace, from its
// checks and training tables (checked_training_tables) on:
// `query(tables, query_workspace, i)` for every query of `data`.
template <typename Query>
void run_checked_queries(const RoutineData& data, const FitSettings& settings,
                         const QueryThreads& run, Query query) {
  const TrainingTables tables =
      checked_training_tables(data, settings, run.threads);
  run_local_queries(data.x_query.n_rows, data.x_train.n_rows,
                    data.x_train.n_cols, settings, tables, run,
                    [&](QueryWorkspace& work, arma::uword i) {
                      query(tables, work, i);
                    });
}

// The settings of a routine that fits each query's model with `n_comp`
// components (at least one).
FitSettings single_count_settings(int n_comp, const RoutineData& data,
                                  const LocalFitOptions& options,
                                  PlsMethod method);

// ---- One query's models for several component counts ----------------------
//
// The general and per-count routines predict each query for several counts.
// With a robust method the robustness weights depend on the model, so every
// count gets a model of its own, fitted with min(cap, count) components
// (cap: the local set's max_comp); otherwise one fit at the cap serves every
// count, the centred prediction with k components being column k - 1 of its
// prediction path. For each query: fit_for_counts() once, then for every
// count fit_for_count() before reading count_prediction().

// The one fit at the cap that serves every count (no robust method and a
// cap above 0); nothing otherwise.
void fit_for_counts(const LocalSet& local, const FitSettings& settings,
                    bool keep_diagnostics, QueryModel& model);

// The model of `count` (a robust method and min(cap, count) above 0: a fit
// of its own; nothing otherwise). Returns how many of the model's
// components serve the count: 0 when only the local response centre does.
arma::uword fit_for_count(const LocalSet& local, arma::uword count,
                          const FitSettings& settings, bool keep_diagnostics,
                          QueryModel& model);

// The prediction of response j with `count` components, after
// fit_for_count() for that count.
double count_prediction(const LocalSet& local, const QueryModel& model,
                        const FitSettings& settings, arma::uword count,
                        arma::uword j);

// Asks the kernel to back the whole 2 MiB pages among the `n_elem` doubles
// at `memory` with huge pages; called on fresh storage before anything
// touches it. A thread's largest buffers take megabytes and are mapped
// afresh on every call: faulting them in 4 KiB at a time cost worker
// threads a fifth of their time, and their 4 KiB pages miss the TLB on
// every pass. Only advice: where the kernel has no huge pages (or the
// platform no such advice) nothing changes.
void prefer_huge_pages(double* memory, arma::uword n_elem);

// Sizes a thread's local set for the largest one a query can have (its
// n_neighbors rows of p predictors) on storage that prefers huge pages;
// smaller local sets reuse it.
void reserve_local_set(LocalSet& local, arma::uword n, arma::uword p,
                       const FitSettings& settings);

}  // namespace korvane

#endif
