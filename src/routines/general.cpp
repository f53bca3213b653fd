#include "routines/query_loop.h"
#include "routines/validate.h"

#include <limits>

namespace korvane {

namespace {

// Row `i` of the general routine's result: the query's local set and model
// and its predictions for every requested count.
void general_query(const TrainingTables& tables, QueryWorkspace& work,
                   const GeneralArgs& args, const FitSettings& settings,
                   arma::uword i, arma::cube& result) {
  const RoutineData& data = args.data;
  const arma::Col<unsigned int>& comp_list = args.comp_list;
  LocalSet& local = work.local;
  QueryModel& model = work.model;
  const arma::uword q = data.y_train.n_cols, n_slices = result.n_slices;
  local_set_for_query(tables, work.buffers, local, data.x_train, data.y_train,
                      data.x_query, data.d_train, data.d_query, i, settings);
  fit_for_counts(local, settings, false, model);

  if (settings.robust_method != RobustMethod::none) {
    // A model per count: only the requested counts' slices are written.
    for (arma::uword e = 0; e < comp_list.n_elem; ++e) {
      const arma::uword count = comp_list(e);
      fit_for_count(local, count, settings, false, model);
      for (arma::uword j = 0; j < q; ++j)
        result(i, j, count - 1) =
            count_prediction(local, model, settings, count, j);
    }
    return;
  }

  // One fit serves every slice. The path is written straight into the
  // result, responses outermost: the slice count comes from comp_list and
  // may be huge, so nothing else may scale with it and an empty response
  // set must cost nothing.
  for (arma::uword j = 0; j < q; ++j)
    for (arma::uword s = 0; s < n_slices; ++s)
      result(i, j, s) = count_prediction(local, model, settings, s + 1, j);
}

}  // namespace

arma::cube korvane_general_threaded(const GeneralArgs& args,
                                    const QueryThreads& run, int pls_method) {
  const PlsMethod method = pls_method_from_code(pls_method);
  const RoutineData& data = args.data;
  const arma::uword n_slices = args.comp_list.max();
  const arma::uword n = data.x_train.n_rows, p = data.x_train.n_cols;
  const arma::uword q = data.y_train.n_cols, m = data.x_query.n_rows;

  // NaN marks what was not predicted; R shows it as NaN, not NA.
  arma::cube result(m, q, n_slices,
                    arma::fill::value(std::numeric_limits<double>::quiet_NaN()));
  if (m == 0 || n == 0) return result;

  const FitSettings settings =
      make_fit_settings(n_slices, n, p, q, args.options, method);
  run_checked_queries(data, settings, run,
                      [&](const TrainingTables& tables, QueryWorkspace& work,
                          arma::uword i) {
                        general_query(tables, work, args, settings, i, result);
                      });
  return result;
}

arma::cube korvane_general_cpp(const GeneralArgs& args) {
  return korvane_general_threaded(args, QueryThreads());
}

}  // namespace korvane
