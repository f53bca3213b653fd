// What a prediction interval needs of each query, in one pass: the
// prediction with n_comp components as the local routine makes it, the
// query's Hotelling T^2 in its local model and the local set's effective
// number of neighbours (its leverage), and the query's nearest training
// rows in the distance space (whose cross-validated residuals say how hard
// its neighbourhood is to predict). The local routine gives the same
// prediction, T^2 and effective neighbours bit for bit, with coefficients,
// importance values and control limits that intervals do not read.
#include "diagnostics/diagnostics.h"
#include "routines/query_loop.h"
#include "routines/validate.h"

#include <limits>
#include <stdexcept>

namespace korvane {

namespace {

struct IntervalWorkspace {
  QueryWorkspace query;
  std::vector<arma::uword> order;  // the query's nearest rows, nearest first
};

void interval_query(const TrainingTables& tables, IntervalWorkspace& work,
                    const IntervalArgs& args, const FitSettings& settings,
                    arma::uword difficulty_k, arma::uword i,
                    IntervalInputs& out) {
  const RoutineData& data = args.data;
  LocalSet& local = work.query.local;
  QueryModel& model = work.query.model;
  QueryBuffers& buffers = work.query.buffers;
  local_set_for_query(tables, buffers, local, data.x_train, data.y_train,
                      data.x_query, data.d_train, data.d_query, i, settings);
  out.effective_neighbors(i) = effective_neighbors(local.weights);

  // The local set's selection already holds the nearest n_neighbors rows
  // (every row when that is all of them): the difficulty's nearest rows
  // are among them when no more are asked.
  const arma::uword selected = static_cast<arma::uword>(settings.n_neighbors);
  if (difficulty_k <= selected)
    nearest_first_among(buffers.distances, buffers.neighbor_index.memptr(),
                        selected, difficulty_k, work.order);
  else
    nearest_first(buffers.distances, difficulty_k, work.order);
  for (arma::uword j = 0; j < difficulty_k; ++j)
    out.neighbors(i, j) = static_cast<double>(work.order[j] + 1);

  const arma::uword c0 = std::min(local.max_comp, settings.max_comp);
  if (c0 == 0) {
    out.pred.row(i) = local.y_center;
    return;
  }
  // T^2 reads the scores alone, which every fit keeps.
  fit_query_model(local, c0, settings, false, model);
  out.pred.row(i) = model.prediction;
  if (model.fit.n_fitted > 0) out.t2(i) = hotelling_t2(model);
}

}  // namespace

IntervalInputs korvane_intervals_threaded(const IntervalArgs& args,
                                          const QueryThreads& run,
                                          int pls_method) {
  const PlsMethod method = pls_method_from_code(pls_method);
  const RoutineData& data = args.data;
  const arma::uword n = data.x_train.n_rows, p = data.x_train.n_cols;
  const arma::uword q = data.y_train.n_cols, m = data.x_query.n_rows;
  if (args.difficulty_neighbors < 1)
    throw std::invalid_argument("difficulty_neighbors must be at least 1");
  const arma::uword difficulty_k =
      std::min(static_cast<arma::uword>(args.difficulty_neighbors), n);
  const FitSettings settings =
      single_count_settings(args.n_comp, data, args.options, method);
  const double nan = std::numeric_limits<double>::quiet_NaN();

  IntervalInputs out;
  out.pred.zeros(m, q);
  out.t2.set_size(m);
  out.t2.fill(nan);
  out.effective_neighbors.set_size(m);
  out.effective_neighbors.fill(nan);
  // Every query writes all its entries.
  out.neighbors.set_size(m, difficulty_k);
  if (m == 0) return out;

  // The difficulty's neighbours are read nearest first too.
  const TrainingTables tables =
      checked_training_tables(data, settings, run.threads, difficulty_k);
  run_local_queries<IntervalWorkspace>(
      m, n, p, settings, tables, run,
      [&](const std::shared_ptr<IntervalWorkspace>& work) {
        work->order.reserve(n);
      },
      [&](IntervalWorkspace& work, arma::uword i) {
        interval_query(tables, work, args, settings, difficulty_k, i, out);
      },
      [](IntervalWorkspace&, arma::uword) {});
  return out;
}

}  // namespace korvane
