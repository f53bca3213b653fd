// The .Call boundary. Each registered routine is one entry: a function that
// converts the call's R arguments into its routine's record (one converter
// per routine, in entries.cpp, reading the arguments left to right with
// Rcpp's input-parameter rules), calls the entry computation and converts
// the result back. Each routine's arguments are named by one table
// (init.cpp), which gives its registered arity and which the converter
// follows: it takes every argument by that table's name for it, in the
// table's order. call_entry() wraps an entry into the C function R calls,
// with one SEXP parameter per name; BEGIN_RCPP / END_RCPP turn every
// exception into an R condition and an interrupt into R's own.
#ifndef KORVANE_BINDING_H
#define KORVANE_BINDING_H

#include "common/runtime.h"

#include <R_ext/Rdynload.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace korvane {

// A registered routine's argument names, in the order it takes them.
template <std::size_t count>
using ArgumentNames = std::array<const char*, count>;

template <typename... Name>
constexpr ArgumentNames<sizeof...(Name)> argument_names(Name... names) {
  return {{names...}};
}

template <std::size_t first_count, std::size_t second_count,
          std::size_t... first, std::size_t... second>
constexpr ArgumentNames<first_count + second_count> joined_at(
    const ArgumentNames<first_count>& head,
    const ArgumentNames<second_count>& tail, std::index_sequence<first...>,
    std::index_sequence<second...>) {
  return {{head[first]..., tail[second]...}};
}

// Argument lists one after the other, as a routine takes a record's parts.
template <std::size_t first_count, std::size_t second_count>
constexpr ArgumentNames<first_count + second_count> joined(
    const ArgumentNames<first_count>& head,
    const ArgumentNames<second_count>& tail) {
  return joined_at(head, tail, std::make_index_sequence<first_count>(),
                   std::make_index_sequence<second_count>());
}

template <std::size_t first_count, std::size_t second_count,
          typename... Rest>
constexpr auto joined(const ArgumentNames<first_count>& head,
                      const ArgumentNames<second_count>& next,
                      const Rest&... rest) {
  return joined(joined(head, next), rest...);
}

// The argument table of one registered routine, as its C function hands
// it to the entry with the call's values.
struct ArgumentTable {
  const char* const* names;
  std::size_t count;
};

// A call's R arguments, converted one at a time in order, each taken by
// its name in the routine's argument table: a converter that asks for
// another argument than the table's next one fails, whatever the values,
// so the converters cannot drift from the tables. Matrices and vectors of
// R type double are viewed in place (const references into R's storage);
// anything else is coerced to a protected copy first. Every converted
// value lives as long as the record of arguments.
class Arguments {
 public:
  Arguments(const ArgumentTable& table, const SEXP* values)
      : table_(table), values_(values) {}

  const arma::mat& matrix(const char* name);
  const arma::vec& vector(const char* name);
  // comp_list: R numbers that become 32-bit unsigned counts.
  const arma::Col<unsigned int>& counts(const char* name);
  int integer(const char* name);
  double number(const char* name);
  bool flag(const char* name);
  // `threads` (NULL or NA: one thread, otherwise at least 1) and
  // `progress` (an R function told of finished queries, or NULL).
  QueryThreads query_threads();
  // The R value itself.
  SEXP raw(const char* name) { return next(name); }

  // Every argument of the table must have been taken.
  void finish() const;

 private:
  SEXP next(const char* name);
  template <typename Target>
  Target keep(SEXP value);

  ArgumentTable table_;
  const SEXP* values_;
  std::size_t taken_ = 0;
  std::vector<std::shared_ptr<void>> kept_;
};

// One registered routine's work on its converted arguments.
using Entry = SEXP (*)(Arguments& args);

// The entries, one per registered routine: one per computation, the
// adapters that keep the first three's original names and arities, and the
// helpers beside them (entries.cpp; the argument-names helper in init.cpp,
// beside the tables it lists).
SEXP predict_entry(Arguments& args);
SEXP general_entry(Arguments& args);
SEXP local_entry(Arguments& args);
SEXP count_stats_entry(Arguments& args);
SEXP grid_entry(Arguments& args);
SEXP intervals_entry(Arguments& args);
SEXP predict_adapter_entry(Arguments& args);
SEXP general_adapter_entry(Arguments& args);
SEXP local_adapter_entry(Arguments& args);
SEXP neighbors_entry(Arguments& args);
SEXP cross_product_entry(Arguments& args);
SEXP nonfinite_counts_entry(Arguments& args);
SEXP centred_product_entry(Arguments& args);
SEXP nn_agreement_entry(Arguments& args);
SEXP neighbour_means_entry(Arguments& args);
SEXP neighbour_distance_entry(Arguments& args);
SEXP extrapolation_entry(Arguments& args);
SEXP blas_threads_entry(Arguments& args);
SEXP argument_names_entry(Arguments& args);

SEXP run_entry(Entry entry, const ArgumentTable& table, const SEXP* values);

template <std::size_t, typename T>
using Repeat = T;

template <Entry entry, typename Positions>
struct CallEntry;

// The C function of `entry` with one SEXP parameter per position, and the
// names of its arguments, set when it is registered.
template <Entry entry, std::size_t... positions>
struct CallEntry<entry, std::index_sequence<positions...>> {
  static const char* const* names;

  static SEXP call(Repeat<positions, SEXP>... values) {
    const SEXP list[] = {values..., R_NilValue};
    return run_entry(entry, {names, sizeof...(positions)}, list);
  }
};

template <Entry entry, std::size_t... positions>
const char* const* CallEntry<entry, std::index_sequence<positions...>>::names =
    nullptr;

// A registered routine: its name, its C function and its argument table.
struct Registration {
  R_CallMethodDef method;
  ArgumentTable arguments;
};

// The registration of `entry` under `name`, taking the arguments `names`
// (a table of static storage, which the calls read). Each entry is
// registered once.
template <Entry entry, std::size_t arity>
Registration call_entry(const char* name, const ArgumentNames<arity>& names) {
  using Function = CallEntry<entry, std::make_index_sequence<arity>>;
  Function::names = names.data();
  return {{name, reinterpret_cast<DL_FUNC>(&Function::call),
           static_cast<int>(arity)},
          {names.data(), arity}};
}

// R objects for the native results. R refusing an allocation (its vector
// memory limit, or malloc failing) raises an R error, whose long jump would
// skip the destructors of the native results still alive in the caller and
// leak them; these allocate inside R_tryCatchError and throw std::bad_alloc
// instead, so the failure unwinds like any other.
SEXP allocate_r_vector(SEXPTYPE type, R_xlen_t length);

// A double matrix with dim c(rows, cols); a column vector becomes n x 1.
SEXP r_matrix(const arma::mat& matrix);

// A double array with dim c(rows, cols, slices).
SEXP r_array(const arma::cube& cube);

// A list of that many NULL elements with those names.
SEXP r_named_list(std::initializer_list<const char*> names);

}  // namespace korvane

#endif
