// The tuning grid's routine: for every query, one neighbour search for the
// grid's largest neighbour count serves every point. The nearest rows in
// order are the same whatever the count and the kernel width, so each
// point's local set is a prefix of that order with its own weights; the
// points that share a count, a width and a robust method share one local
// set, and each fits its own model on it. Predictions equal the general
// routine's for each point's settings to rounding (the kernel's spread is
// summed nearest first rather than in selection order).
#include "routines/query_loop.h"
#include "routines/validate.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace korvane {

namespace {

// Points that share one local set: the same neighbour count, kernel width
// and robust method.
struct LocalSetGroup {
  arma::uword k;
  double kernel_width;
  bool robust;
  std::vector<arma::uword> points;
};

// A point's integer setting, carried as a double: a whole number in int's
// range (the conversion of anything else has no defined result).
int whole_number(double value, const char* name, arma::uword point) {
  if (!(value >= std::numeric_limits<int>::min() &&
        value <= std::numeric_limits<int>::max()) ||
      value != std::floor(value)) {
    std::ostringstream msg;
    msg << name << " must hold whole numbers: point " << (point + 1)
        << " has " << value;
    throw std::invalid_argument(msg.str());
  }
  return static_cast<int>(value);
}

// The training rows of x_train, 0-based, one per row of d_train (empty:
// x_train's own rows); each a row number of x_train.
arma::uvec training_rows(const GridArgs& args) {
  const RoutineData& data = args.data;
  const arma::vec& rows = args.train_rows;
  if (rows.n_elem == 0) return arma::uvec();
  if (rows.n_elem != data.d_train.n_rows) {
    std::ostringstream msg;
    msg << "train_rows must have one entry per row of d_train: d_train has "
        << data.d_train.n_rows << " rows but train_rows has " << rows.n_elem;
    throw std::invalid_argument(msg.str());
  }
  return row_indices(rows, data.x_train.n_rows, "train_rows", "x_train");
}

// Each point's settings, checked and clamped as the general routine makes
// its own (n_neighbors to [1, n], n the training rows).
std::vector<FitSettings> point_settings(const GridArgs& args,
                                        const arma::uvec& train_rows) {
  const RoutineData& data = args.data;
  const arma::uword n_points = args.n_neighbors.n_elem;
  if (n_points == 0) throw std::invalid_argument("the grid has no point");
  if (args.kernel_width.n_elem != n_points || args.sparsity.n_elem != n_points ||
      args.robust_method.n_elem != n_points ||
      args.pls_method.n_elem != n_points)
    throw std::invalid_argument(
        "n_neighbors, kernel_width, sparsity, robust_method and pls_method "
        "must have one entry per grid point");
  if (args.comp_max < 1)
    throw std::invalid_argument("comp_max must be at least 1");
  const arma::uword n =
      train_rows.n_elem > 0 ? train_rows.n_elem : data.x_train.n_rows;
  const arma::uword p = data.x_train.n_cols;
  const arma::uword q = data.y_train.n_cols;
  // With a row map, d_train's rows are the training rows (checked against
  // the map already), and they stand for x_train's in the checks.
  const arma::mat& train_x = train_rows.n_elem > 0 ? data.d_train : data.x_train;
  std::vector<FitSettings> settings;
  settings.reserve(n_points);
  for (arma::uword g = 0; g < n_points; ++g) {
    const LocalFitOptions options{
        args.kernel_width(g),
        whole_number(args.n_neighbors(g), "n_neighbors", g),
        args.sparsity(g),
        whole_number(args.robust_method(g), "robust_method", g),
        args.fair_constant,
        args.hampel_probs,
        args.max_iter,
        args.mean_center,
        args.tol};
    const int method = whole_number(args.pls_method(g), "pls_method", g);
    settings.push_back(make_fit_settings(static_cast<arma::uword>(args.comp_max),
                                         n, p, q, options,
                                         pls_method_from_code(method)));
    require_local_set_inputs(train_x, data.d_train, settings.back());
  }
  return settings;
}

std::vector<LocalSetGroup> local_set_groups(
    const std::vector<FitSettings>& settings) {
  std::vector<LocalSetGroup> groups;
  for (arma::uword g = 0; g < settings.size(); ++g) {
    const FitSettings& s = settings[g];
    const arma::uword k = static_cast<arma::uword>(s.n_neighbors);
    bool placed = false;
    for (LocalSetGroup& group : groups) {
      const FitSettings& first = settings[group.points.front()];
      if (group.k == k && group.kernel_width == s.kernel_width &&
          first.robust_code == s.robust_code) {
        group.points.push_back(g);
        placed = true;
        break;
      }
    }
    if (!placed)
      groups.push_back({k, s.kernel_width,
                        s.robust_method != RobustMethod::none, {g}});
  }
  return groups;
}

struct GridWorkspace {
  QueryWorkspace query;
  QueryModel partner;              // the second model of a paired fit
  std::vector<arma::uword> order;  // the query's nearest rows, nearest first
};

// Point g's predictions of query i for every count from its fitted model.
void write_point_predictions(const LocalSet& local, const FitSettings& s,
                             QueryModel& model, arma::uword g,
                             arma::uword comp_max, arma::uword q,
                             arma::uword i, arma::cube& result) {
  const arma::uword first_slice = g * comp_max;
  for (arma::uword count = 1; count <= comp_max; ++count) {
    fit_for_count(local, count, s, false, model);
    for (arma::uword j = 0; j < q; ++j)
      result(i, j, first_slice + count - 1) =
          count_prediction(local, model, s, count, j);
  }
}

// Query i's predictions for every point and count: point g's prediction of
// response j with a components goes to slice g * comp_max + a - 1.
void grid_query(const TrainingTables& tables, GridWorkspace& work,
                const GridArgs& args, const std::vector<FitSettings>& settings,
                const std::vector<LocalSetGroup>& groups,
                const arma::uvec& train_rows, arma::uword k_max,
                arma::uword i, arma::cube& result) {
  const RoutineData& data = args.data;
  QueryBuffers& buffers = work.query.buffers;
  LocalSet& local = work.query.local;
  QueryModel& model = work.query.model;
  const arma::uword q = data.y_train.n_cols;
  const arma::uword comp_max = static_cast<arma::uword>(args.comp_max);

  distances_for_query(tables, buffers, data.d_train, data.d_query, i,
                      data.x_query.n_rows);
  nearest_first(buffers.distances, k_max, work.order);
  const double min_distance = buffers.distances.min();
  buffers.query_row = data.x_query.row(i).t();

  for (const LocalSetGroup& group : groups) {
    const FitSettings& shared = settings[group.points.front()];
    prefix_weights(buffers.distances, work.order, group.k, group.kernel_width,
                   group.robust, local.row_index, local.weights);
    // Rows of d_train, in their order, become the same rows of x_train.
    if (train_rows.n_elem > 0)
      for (arma::uword r = 0; r < local.row_index.n_elem; ++r)
        local.row_index(r) = train_rows(local.row_index(r));
    local.min_distance = min_distance;
    complete_local_set(local, data.x_train, tables.x_train_t, data.y_train,
                       buffers.query_row, shared);
    // Without reweighting, the group's points are fitted two at a time,
    // each pass over the local set serving both (the same numbers as one
    // at a time).
    const std::vector<arma::uword>& points = group.points;
    arma::uword next = 0;
    if (!group.robust && local.max_comp > 0)
      for (; next + 2 <= points.size(); next += 2) {
        const FitSettings& s1 = settings[points[next]];
        const FitSettings& s2 = settings[points[next + 1]];
        fit_query_model_pair(local, local.max_comp, s1, s2, model,
                             work.partner);
        write_point_predictions(local, s1, model, points[next], comp_max, q, i,
                                result);
        write_point_predictions(local, s2, work.partner, points[next + 1],
                                comp_max, q, i, result);
      }
    for (; next < points.size(); ++next) {
      const FitSettings& s = settings[points[next]];
      fit_for_counts(local, s, false, model);
      write_point_predictions(local, s, model, points[next], comp_max, q, i,
                              result);
    }
  }
}

}  // namespace

arma::cube korvane_grid_threaded(const GridArgs& args,
                                 const QueryThreads& run) {
  const RoutineData& data = args.data;
  const arma::uvec train_rows = training_rows(args);
  const std::vector<FitSettings> settings = point_settings(args, train_rows);
  const std::vector<LocalSetGroup> groups = local_set_groups(settings);
  const arma::uword comp_max = static_cast<arma::uword>(args.comp_max);
  const arma::uword n = data.d_train.n_rows, p = data.x_train.n_cols;
  const arma::uword q = data.y_train.n_cols, m = data.x_query.n_rows;

  arma::cube result(m, q, comp_max * settings.size(),
                    arma::fill::value(std::numeric_limits<double>::quiet_NaN()));
  if (m == 0 || n == 0) return result;

  // The workspace and the gather are sized for the largest count; a call
  // gathers one local set per group and query.
  FitSettings largest = settings.front();
  for (const FitSettings& s : settings)
    largest.n_neighbors = std::max(largest.n_neighbors, s.n_neighbors);
  const arma::uword k_max = static_cast<arma::uword>(largest.n_neighbors);
  // One local set per group and query.
  const TrainingTables tables = make_training_tables(
      data.x_train, data.d_train, m, m * groups.size(), largest, run.threads);

  run_local_queries<GridWorkspace>(
      m, n, p, largest, tables, run,
      [&](const std::shared_ptr<GridWorkspace>& work) {
        work->order.reserve(n);
      },
      [&](GridWorkspace& work, arma::uword i) {
        grid_query(tables, work, args, settings, groups, train_rows, k_max, i,
                   result);
      },
      [](GridWorkspace&, arma::uword) {});
  return result;
}

}  // namespace korvane
