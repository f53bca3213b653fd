#include "diagnostics/diagnostics.h"
#include "routines/query_loop.h"
#include "routines/validate.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace korvane {

namespace {

// What one query adds to the local routine's weight sums.
struct WeightShare {
  arma::uvec rows;
  arma::vec weights;
  arma::vec robust_weights;
};

// The local routine's sums over queries. Each task hands in its queries'
// shares when it finishes; they are added in query order, holding back the
// shares of a task until every task before it has added its own, so that
// every sum is formed in the order a single thread forms it.
struct OrderedWeightSums {
  arma::vec omega_sum;
  arma::vec omega_robust_sum;
  std::mutex mutex;
  arma::uword next_task = 0;
  std::map<arma::uword, std::vector<WeightShare>> waiting;

  void add(arma::uword task, std::vector<WeightShare>&& shares) {
    std::lock_guard<std::mutex> lock(mutex);
    waiting.emplace(task, std::move(shares));
    for (auto ready = waiting.find(next_task); ready != waiting.end();
         ready = waiting.find(next_task)) {
      for (const WeightShare& share : ready->second) {
        omega_sum.elem(share.rows) += share.weights;
        omega_robust_sum.elem(share.rows) += share.robust_weights;
      }
      waiting.erase(ready);
      ++next_task;
    }
  }
};

struct LocalWorkspace {
  QueryWorkspace query;
  arma::mat selected_comp;  // p x max_comp
  arma::vec comp_count;     // max_comp
  std::vector<WeightShare> shares;  // of the current task's queries
};

// Query i's rows of every result but the sums, which the caller adds up
// (selection counts are sums of ones, exact in any order, so each thread
// counts into its own matrices), and its control limits in `limits`.
void local_query(const TrainingTables& tables, LocalWorkspace& work,
                 const LocalArgs& args, const FitSettings& settings,
                 arma::uword i, LocalResults& out, ReliabilityLimits& limits,
                 WeightShare& share) {
  const RoutineData& data = args.data;
  const double conf_level = args.conf_level;
  const arma::uword p = data.x_train.n_cols, q = data.y_train.n_cols;
  LocalSet& local = work.query.local;
  QueryModel& model = work.query.model;
  local_set_for_query(tables, work.query.buffers, local, data.x_train,
                      data.y_train, data.x_query, data.d_train, data.d_query,
                      i, settings);

  out.reliability(i, 0) = effective_neighbors(local.weights);
  out.reliability(i, 1) = local.min_distance;
  const arma::uword c0 = std::min(local.max_comp, settings.max_comp);
  out.reliability(i, 2) = static_cast<double>(c0);

  share.rows = local.row_index;
  share.weights = local.weights;
  if (c0 == 0) {
    out.pred.row(i) = local.y_center;
    share.robust_weights = local.weights;
    return;
  }

  fit_query_model(local, c0, settings, true, model);
  out.pred.row(i) = model.prediction;
  share.robust_weights = model.fit_weights;
  if (model.fit.n_fitted == 0) return;

  const arma::mat b = pls_coefficients(model);
  for (arma::uword r = 0; r < q; ++r)
    for (arma::uword j = 0; j < p; ++j) out.coef(i, j, r) = b(j, r);
  component_importance(model, p, i, out.vip, out.selected, work.selected_comp,
                       work.comp_count);
  reliability_row(model, conf_level, i, out.reliability, limits);
}

}  // namespace

LocalResults korvane_local_threaded(const LocalArgs& args,
                                    const QueryThreads& run, int pls_method) {
  const PlsMethod method = pls_method_from_code(pls_method);
  const RoutineData& data = args.data;
  const arma::uword n = data.x_train.n_rows, p = data.x_train.n_cols;
  const arma::uword q = data.y_train.n_cols, m = data.x_query.n_rows;

  const FitSettings settings =
      single_count_settings(args.n_comp, data, args.options, method);
  const double nan = std::numeric_limits<double>::quiet_NaN();

  LocalResults out;
  out.pred.zeros(m, q);
  out.coef.zeros(m, p, q);
  out.vip.set_size(m, p);
  out.vip.fill(nan);
  out.selected.zeros(m, p);
  out.reliability.set_size(m, 11);
  out.reliability.fill(nan);
  std::vector<ReliabilityLimits> limits(m);
  OrderedWeightSums sums;
  sums.omega_sum.zeros(n);
  sums.omega_robust_sum.zeros(n);
  out.selected_comp.zeros(p, settings.max_comp);
  out.comp_count.zeros(settings.max_comp);

  if (m > 0) {
    const TrainingTables tables =
        checked_training_tables(data, settings, run.threads);
    std::mutex workspaces_mutex;
    std::vector<std::shared_ptr<LocalWorkspace>> workspaces;
    run_local_queries<LocalWorkspace>(
        m, n, p, settings, tables, run,
        [&](const std::shared_ptr<LocalWorkspace>& work) {
          work->selected_comp.zeros(p, settings.max_comp);
          work->comp_count.zeros(settings.max_comp);
          std::lock_guard<std::mutex> lock(workspaces_mutex);
          workspaces.push_back(work);
        },
        [&](LocalWorkspace& work, arma::uword i) {
          work.shares.emplace_back();
          local_query(tables, work, args, settings, i, out, limits[i],
                      work.shares.back());
        },
        [&](LocalWorkspace& work, arma::uword task) {
          sums.add(task, std::move(work.shares));
          work.shares.clear();
        });

    for (const auto& work : workspaces) {
      out.selected_comp += work->selected_comp;
      out.comp_count += work->comp_count;
    }
    for (arma::uword i = 0; i < m; ++i)
      apply_reliability_limits(limits[i], args.conf_level, i, out.reliability);
  }
  out.omega_sum = std::move(sums.omega_sum);
  out.omega_robust_sum = std::move(sums.omega_robust_sum);
  return out;
}

LocalResults korvane_local_cpp(const LocalArgs& args) {
  return korvane_local_threaded(args, QueryThreads());
}

}  // namespace korvane
