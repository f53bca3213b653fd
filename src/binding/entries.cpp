// The registered routines' entries: for each routine the converter that
// fills its record from the call's R arguments, taking each by its name in
// the routine's argument table (init.cpp), in order. Each computation has
// one routine: its record, then `threads` and `progress`, then (the
// local-model fits) `pls_method`. The first three computations also keep
// an adapter under their original registered names and arities: the record
// alone, on one thread with ordinary PLS.
#include "binding/binding.h"

#include "routines/routines.h"
#include "routines/validate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

namespace korvane {

namespace {

// comp_list arrives as R numbers that become 32-bit unsigned counts by a
// plain cast, which has no defined result for NA, NaN, negative numbers or
// numbers of 2^32 and more; those are rejected while still R values. Other
// R types are left to the conversion's own checks.
void require_component_counts(SEXP comp_list) {
  const R_xlen_t n = Rf_xlength(comp_list);
  for (R_xlen_t i = 0; i < n; ++i) {
    double value;
    switch (TYPEOF(comp_list)) {
      case LGLSXP:
        value = LOGICAL(comp_list)[i] == NA_LOGICAL ? NA_REAL : LOGICAL(comp_list)[i];
        break;
      case INTSXP:
        value = INTEGER(comp_list)[i] == NA_INTEGER ? NA_REAL : INTEGER(comp_list)[i];
        break;
      case REALSXP:
        value = REAL(comp_list)[i];
        break;
      case CPLXSXP:
        value = COMPLEX(comp_list)[i].r;
        break;
      default:
        return;
    }
    // Truncation toward zero maps exactly the open interval (-1, 2^32)
    // onto 0 ... 4294967295.
    if (!(value > -1.0 && value < 4294967296.0)) {
      std::ostringstream msg;
      msg.precision(15);
      msg << "comp_list entries must be counts from 0 to 4294967295: entry "
          << (i + 1) << " is ";
      if (ISNA(value))
        msg << "NA";
      else if (std::isnan(value))
        msg << "NaN";
      else
        msg << value;
      throw std::invalid_argument(msg.str());
    }
  }
}

// ---- The records, each argument taken by its table's name ------------------

RoutineData routine_data(Arguments& in) {
  return {in.matrix("x_train"), in.matrix("y_train"), in.matrix("x_query"),
          in.matrix("d_train"), in.matrix("d_query")};
}

LocalFitOptions local_fit_options(Arguments& in) {
  return {in.number("kernel_width"),  in.integer("n_neighbors"),
          in.number("sparsity"),      in.integer("robust_method"),
          in.number("fair_constant"), in.vector("hampel_probs"),
          in.integer("max_iter"),     in.flag("mean_center"),
          in.number("tol")};
}

PredictArgs predict_args(Arguments& in) {
  return {routine_data(in), in.integer("n_comp"), in.number("kernel_width"),
          in.integer("n_neighbors"), in.number("tol")};
}

GeneralArgs general_args(Arguments& in) {
  return {routine_data(in), in.counts("comp_list"), local_fit_options(in)};
}

LocalArgs local_args(Arguments& in) {
  return {routine_data(in), in.integer("n_comp"), local_fit_options(in),
          in.number("conf_level")};
}

CountStatsArgs count_stats_args(Arguments& in) {
  return {routine_data(in), in.integer("comp_min"), in.integer("comp_max"),
          local_fit_options(in)};
}

GridArgs grid_args(Arguments& in) {
  return {routine_data(in),          in.integer("comp_max"),
          in.vector("n_neighbors"),  in.vector("kernel_width"),
          in.vector("sparsity"),     in.vector("robust_method"),
          in.vector("pls_method"),   in.number("fair_constant"),
          in.vector("hampel_probs"), in.integer("max_iter"),
          in.flag("mean_center"),    in.number("tol"),
          in.vector("train_rows")};
}

IntervalArgs interval_args(Arguments& in) {
  return {routine_data(in), in.integer("n_comp"), local_fit_options(in),
          in.integer("difficulty_neighbors")};
}

// ---- Results ---------------------------------------------------------------------

SEXP count_stats_list(const CountStats& stats) {
  // Element by element into a list that is already protected, each through
  // the allocation-safe helpers: a refused allocation must unwind and free
  // the native results.
  Rcpp::List list(
      r_named_list({"pred", "resid_size", "coef_norm", "query_resid"}));
  SET_VECTOR_ELT(list, 0, r_array(stats.pred));
  SET_VECTOR_ELT(list, 1, r_array(stats.resid_size));
  SET_VECTOR_ELT(list, 2, r_array(stats.coef_norm));
  SET_VECTOR_ELT(list, 3, r_matrix(stats.query_resid));
  return list;
}

SEXP local_list(const LocalResults& results) {
  // Element by element into a list that is already protected, each through
  // the allocation-safe helpers: a refused allocation must unwind and free
  // the native results.
  Rcpp::List list(r_named_list({"pred", "coef", "vip", "selected",
                                "reliability", "omega_sum", "omega_robust_sum",
                                "selected_comp", "comp_count"}));
  SET_VECTOR_ELT(list, 0, r_matrix(results.pred));
  SET_VECTOR_ELT(list, 1, r_array(results.coef));
  SET_VECTOR_ELT(list, 2, r_matrix(results.vip));
  SET_VECTOR_ELT(list, 3, r_matrix(results.selected));
  SET_VECTOR_ELT(list, 4, r_matrix(results.reliability));
  SET_VECTOR_ELT(list, 5, r_matrix(results.omega_sum));
  SET_VECTOR_ELT(list, 6, r_matrix(results.omega_robust_sum));
  SET_VECTOR_ELT(list, 7, r_matrix(results.selected_comp));
  SET_VECTOR_ELT(list, 8, r_matrix(results.comp_count));
  return list;
}

SEXP interval_list(const IntervalInputs& inputs) {
  Rcpp::List list(
      r_named_list({"pred", "T2", "effective_neighbors", "neighbors"}));
  SET_VECTOR_ELT(list, 0, r_matrix(inputs.pred));
  SET_VECTOR_ELT(list, 1, r_matrix(inputs.t2));
  SET_VECTOR_ELT(list, 2, r_matrix(inputs.effective_neighbors));
  SET_VECTOR_ELT(list, 3, r_matrix(inputs.neighbors));
  return list;
}

}  // namespace

// ---- Arguments -------------------------------------------------------------------

SEXP Arguments::next(const char* name) {
  if (taken_ >= table_.count || std::strcmp(table_.names[taken_], name) != 0) {
    std::string msg = std::string("a native routine's converter takes `") +
                      name + "` where its argument table has ";
    msg += taken_ < table_.count
               ? std::string("`") + table_.names[taken_] + "`"
               : std::string("no more arguments");
    throw std::logic_error(msg);
  }
  return values_[taken_++];
}

void Arguments::finish() const {
  if (taken_ != table_.count)
    throw std::logic_error(
        std::string("a native routine's converter leaves `") +
        table_.names[taken_] + "` of its argument table untaken");
}

template <typename Target>
Target Arguments::keep(SEXP value) {
  using Parameter = typename Rcpp::traits::input_parameter<Target>::type;
  auto parameter = std::make_shared<Parameter>(value);
  kept_.push_back(parameter);
  return static_cast<Target>(*parameter);
}

const arma::mat& Arguments::matrix(const char* name) {
  return keep<const arma::mat&>(next(name));
}

const arma::vec& Arguments::vector(const char* name) {
  return keep<const arma::vec&>(next(name));
}

const arma::Col<unsigned int>& Arguments::counts(const char* name) {
  const SEXP value = next(name);
  require_component_counts(value);
  return keep<const arma::Col<unsigned int>&>(value);
}

int Arguments::integer(const char* name) { return Rcpp::as<int>(next(name)); }

double Arguments::number(const char* name) {
  return Rcpp::as<double>(next(name));
}

bool Arguments::flag(const char* name) { return Rcpp::as<bool>(next(name)); }

QueryThreads Arguments::query_threads() {
  QueryThreads run;
  const SEXP threads = next("threads");
  if (!Rf_isNull(threads)) {
    const int count = Rcpp::as<int>(threads);
    if (count != NA_INTEGER && count >= 1) run.threads = count;
  }
  const SEXP progress = next("progress");
  if (!Rf_isNull(progress) && !Rf_isFunction(progress))
    throw std::invalid_argument("progress must be a function or NULL");
  // The function is an argument of the .Call, protected for its duration;
  // the loop calls this on R's thread only.
  if (!Rf_isNull(progress))
    run.progress = [progress](double finished) {
      Rcpp::Function callback(progress);
      callback(finished);
    };
  return run;
}

SEXP run_entry(Entry entry, const ArgumentTable& table, const SEXP* values) {
  BEGIN_RCPP
  Arguments args(table, values);
  return entry(args);
  END_RCPP
}

// ---- The entries -------------------------------------------------------------------

// The adapters: their computation's routine on one thread.

SEXP predict_adapter_entry(Arguments& in) {
  const PredictArgs args = predict_args(in);
  in.finish();
  return r_array(korvane_predict_cpp(args));
}

SEXP general_adapter_entry(Arguments& in) {
  const GeneralArgs args = general_args(in);
  in.finish();
  return r_array(korvane_general_cpp(args));
}

SEXP local_adapter_entry(Arguments& in) {
  const LocalArgs args = local_args(in);
  in.finish();
  return local_list(korvane_local_cpp(args));
}

// The routines of the computations hold BLAS at one thread for the call.

SEXP intervals_entry(Arguments& in) {
  const IntervalArgs args = interval_args(in);
  const QueryThreads run = in.query_threads();
  const int pls_method = in.integer("pls_method");
  in.finish();
  const BlasThreadsPinned pinned(1);
  return interval_list(korvane_intervals_threaded(args, run, pls_method));
}

SEXP grid_entry(Arguments& in) {
  const GridArgs args = grid_args(in);
  const QueryThreads run = in.query_threads();
  in.finish();
  const BlasThreadsPinned pinned(1);
  return r_array(korvane_grid_threaded(args, run));
}

SEXP predict_entry(Arguments& in) {
  const PredictArgs args = predict_args(in);
  const QueryThreads run = in.query_threads();
  in.finish();
  const BlasThreadsPinned pinned(1);
  return r_array(korvane_predict_threaded(args, run));
}

SEXP general_entry(Arguments& in) {
  const GeneralArgs args = general_args(in);
  const QueryThreads run = in.query_threads();
  const int pls_method = in.integer("pls_method");
  in.finish();
  const BlasThreadsPinned pinned(1);
  return r_array(korvane_general_threaded(args, run, pls_method));
}

SEXP local_entry(Arguments& in) {
  const LocalArgs args = local_args(in);
  const QueryThreads run = in.query_threads();
  const int pls_method = in.integer("pls_method");
  in.finish();
  const BlasThreadsPinned pinned(1);
  return local_list(korvane_local_threaded(args, run, pls_method));
}

SEXP count_stats_entry(Arguments& in) {
  const CountStatsArgs args = count_stats_args(in);
  const QueryThreads run = in.query_threads();
  const int pls_method = in.integer("pls_method");
  in.finish();
  const BlasThreadsPinned pinned(1);
  return count_stats_list(korvane_count_stats_threaded(args, run, pls_method));
}

// Each query's nearest training rows with their distances and similarity
// weights, chosen as the general and local routines choose them: the named
// list "index" (1-based row numbers, as doubles), "distance" and "weight",
// each queries x min(n_neighbors, n). `robust`: the robust spread of the
// kernel. A helper beside the routines, outside their threaded contract;
// arguments d_train, d_query, n_neighbors, kernel_width, robust.
SEXP neighbors_entry(Arguments& in) {
  const arma::mat& d_train = in.matrix("d_train");
  const arma::mat& d_query = in.matrix("d_query");
  const int n_neighbors = in.integer("n_neighbors");
  const double kernel_width = in.number("kernel_width");
  const bool robust = in.flag("robust");
  in.finish();
  // The distances come from the same matrix products as the routines',
  // which pin the BLAS to one thread: a threaded product may round
  // differently.
  const BlasThreadsPinned pinned(1);
  const NeighborTable table =
      query_neighbors(d_train, d_query, n_neighbors, kernel_width, robust);
  Rcpp::List list(r_named_list({"index", "distance", "weight"}));
  // Row numbers travel as doubles (exact up to 2^53), through the same
  // allocation-safe helper as every other result.
  SET_VECTOR_ELT(list, 0,
                 r_matrix(arma::conv_to<arma::mat>::from(table.index) + 1.0));
  SET_VECTOR_ELT(list, 1, r_matrix(table.distance));
  SET_VECTOR_ELT(list, 2, r_matrix(table.weight));
  return list;
}

// The cross-product x'x of a matrix's columns, by the package's own tile
// kernel: the global PCA's one large product, at the same speed on any
// BLAS. A helper beside the routines; argument x.
SEXP cross_product_entry(Arguments& in) {
  const arma::mat& x = in.matrix("x");
  in.finish();
  return r_matrix(column_cross_product(x));
}

// Rows of x projected onto a space, centred first (see centred_product()).
// A helper beside the routines; arguments x, rows (R's row numbers, or an
// empty vector for every row), center, rotation.
SEXP centred_product_entry(Arguments& in) {
  const arma::mat& x = in.matrix("x");
  const arma::vec& rows = in.vector("rows");
  const arma::vec& center = in.vector("center");
  const arma::mat& rotation = in.matrix("rotation");
  in.finish();
  return r_matrix(centred_product(x, row_indices(rows, x.n_rows, "rows", "x"),
                                  center, rotation));
}

// The nearest-neighbour agreement of a score space, per leading count (see
// nn_agreement()). A helper beside the routines; arguments scores, y.
SEXP nn_agreement_entry(Arguments& in) {
  const arma::mat& scores = in.matrix("scores");
  const arma::mat& y = in.matrix("y");
  in.finish();
  return r_matrix(nn_agreement(scores, y));
}

namespace {

// The first `columns` columns of R's neighbour matrix (row numbers of a
// matrix with n_rows rows) as 0-based indices.
arma::umat neighbour_indices(const arma::mat& neighbours, arma::uword n_rows,
                             arma::uword columns) {
  columns = std::min(columns, static_cast<arma::uword>(neighbours.n_cols));
  const arma::vec rows(const_cast<double*>(neighbours.memptr()),
                       neighbours.n_rows * columns, false, true);
  arma::umat index = row_indices(rows, n_rows, "neighbours", "the rows");
  index.reshape(neighbours.n_rows, columns);
  return index;
}

}  // namespace

// Means of the columns of `values` over each row's first counts[k]
// neighbours (see neighbour_means()): rows x columns x counts. A helper
// beside the routines; arguments values, neighbours (R's row numbers of
// values), counts.
SEXP neighbour_means_entry(Arguments& in) {
  const arma::mat& values = in.matrix("values");
  const arma::mat& neighbours = in.matrix("neighbours");
  const arma::vec& counts = in.vector("counts");
  in.finish();
  arma::uvec count_list(counts.n_elem);
  for (arma::uword k = 0; k < counts.n_elem; ++k)
    count_list(k) = counts(k) >= 1.0 && counts(k) <= neighbours.n_cols
                        ? static_cast<arma::uword>(counts(k))
                        : 0;
  return r_array(neighbour_means(
      values, neighbour_indices(neighbours, values.n_rows, neighbours.n_cols),
      count_list));
}

// Mean distance from each row of `from` to its first `count` neighbours
// among the rows of `train` (see neighbour_mean_distance()), on `threads`
// threads. A helper beside the routines; arguments from, train,
// neighbours, count, threads.
SEXP neighbour_distance_entry(Arguments& in) {
  const arma::mat& from = in.matrix("from");
  const arma::mat& train = in.matrix("train");
  const arma::mat& neighbours = in.matrix("neighbours");
  const arma::uword count =
      static_cast<arma::uword>(std::max(in.integer("count"), 0));
  QueryThreads run;
  run.threads = std::max(in.integer("threads"), 1);
  in.finish();
  // Only the columns the mean reads are converted.
  return r_matrix(neighbour_mean_distance(
      from, train, neighbour_indices(neighbours, train.n_rows, count), count,
      run));
}

// GH, SPE and standardised scores of rows off a global PCA (see
// library_extrapolation()). A helper beside the routines; arguments x,
// center, rotation, sdev, ncomp.
SEXP extrapolation_entry(Arguments& in) {
  const arma::mat& x = in.matrix("x");
  const arma::vec& center = in.vector("center");
  const arma::mat& rotation = in.matrix("rotation");
  const arma::vec& sdev = in.vector("sdev");
  const double ncomp = in.number("ncomp");
  in.finish();
  // No BLAS pin: the products are those R's own %*% and tcrossprod()
  // would make in this call, on the same BLAS threads.
  const Extrapolation out = library_extrapolation(x, center, rotation, sdev, ncomp);
  Rcpp::List list(r_named_list({"GH", "SPE", "scores"}));
  SET_VECTOR_ELT(list, 0, r_matrix(out.gh));
  SET_VECTOR_ELT(list, 1, r_matrix(out.spe));
  SET_VECTOR_ELT(list, 2, r_matrix(out.standardized));
  return list;
}

// How many entries of a matrix are missing (NA or NaN) and how many
// infinite, as a 1 x 2 matrix, from one pass over it: the R layer's check
// of its data. A helper beside the routines; argument x.
SEXP nonfinite_counts_entry(Arguments& in) {
  const arma::mat& x = in.matrix("x");
  in.finish();
  const NonfiniteCounts counts = count_nonfinite(x);
  arma::mat out(1, 2);
  out(0, 0) = counts.missing;
  out(0, 1) = counts.infinite;
  return r_matrix(out);
}

// The BLAS thread count: with `count` NULL the current count, otherwise
// sets it and returns the count before. 0 says that no BLAS with a thread
// setter is loaded (and nothing was set).
SEXP blas_threads_entry(Arguments& in) {
  const SEXP value = in.raw("count");
  in.finish();
  if (Rf_isNull(value)) return Rf_ScalarInteger(blas_threads());
  const int count = Rcpp::as<int>(value);
  if (count == NA_INTEGER || count < 1)
    throw std::invalid_argument("count must be a positive number of threads");
  return Rf_ScalarInteger(set_blas_threads(count));
}

}  // namespace korvane
