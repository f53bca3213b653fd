// Running query loops on several threads, and keeping BLAS to one thread
// while they run.
//
// Only the thread that R called the native code on ("R's thread") may use
// R: allocate, print, warn, evaluate or poll for interrupts. Workers run the
// per-query code on native memory alone; whatever they would have handed to
// R (an Armadillo message, an exception, a finished count for the progress
// bar) is carried to R's thread, which passes it on.
//
// This header is every source file's way into Armadillo: it routes
// Armadillo's message streams through armadillo_messages() before
// RcppArmadillo is read, so it must come before any other inclusion of it.
#ifndef KORVANE_THREADS_H
#define KORVANE_THREADS_H

#if defined(RcppArmadillo__RcppArmadillo__h) || defined(ARMA_INCLUDES)
#error "binding/threads.h must be included before RcppArmadillo"
#endif

#include <ostream>

namespace korvane {
// Rcpp's error stream on R's thread; on a worker, a buffer of its current
// task whose text R's thread prints after the loop, in task order.
std::ostream& armadillo_messages();
}  // namespace korvane

#define ARMA_COUT_STREAM korvane::armadillo_messages()
#define ARMA_CERR_STREAM korvane::armadillo_messages()

#include <RcppArmadillo.h>

#include <functional>

namespace korvane {

// ---- Interrupts ----------------------------------------------------------

// A poll for a user interrupt, made between queries. On R's thread R is
// asked, and an interrupt unwinds the call as Rcpp's interrupt exception; on
// a worker the shared stop flag is read, and a raised flag throws
// WorkerStopped, which ends that worker's loop.
void poll_interrupt();

struct WorkerStopped {};

// At every query of a task: on a worker whose team has been told to stop,
// throws WorkerStopped, so that workers stop at their next query; on R's
// thread nothing, as R is polled where the single-threaded routines always
// polled it.
void stop_if_told();

// ---- BLAS threads ---------------------------------------------------------

// The thread setters of the BLAS libraries loaded in this process, found by
// symbol at run time (OpenBLAS, MKL, BLIS, FlexiBLAS); the reference BLAS
// has none and needs none. blas_threads() is the count of the first library
// found, or 0 when there is none; set_blas_threads() sets every library
// found and returns what blas_threads() said before.
int blas_threads();
int set_blas_threads(int count);

// Holds BLAS at `count` threads for the life of the object and restores the
// earlier count after, however the scope is left. The per-query products are
// small: a BLAS that wakes its own threads for each of them spends more on
// waking them than on the product, and fights the query threads for cores.
struct BlasThreadsPinned {
  explicit BlasThreadsPinned(int count);
  ~BlasThreadsPinned();
  BlasThreadsPinned(const BlasThreadsPinned&) = delete;
  BlasThreadsPinned& operator=(const BlasThreadsPinned&) = delete;
  int previous;
};

// ---- Query loops on threads ----------------------------------------------

// An R function of one number (the queries finished since its last call),
// or R's NULL for no progress report.
struct ProgressCallback {
  SEXP function = R_NilValue;
};

// The bar advances once this many queries have finished since its last
// step, or once a second of work has finished any query: often enough to
// look alive, rarely enough to cost nothing against the queries.
constexpr unsigned progress_queries = 16;
constexpr double progress_seconds = 1.0;

// How long R's thread waits between polls for an interrupt: short enough
// that an interrupt feels immediate, long enough that polling costs nothing.
constexpr int poll_milliseconds = 50;

// One task's work (a range of queries), run on the thread that took it.
using TaskBody = std::function<void(arma::uword task)>;
// Makes one thread's task body with that thread's own work buffers; called
// once on each thread before its first task.
using WorkerFactory = std::function<TaskBody()>;

// Runs the tasks 0 ... ceil(n_queries / task_queries) - 1, task t covering
// queries t * task_queries onwards, on up to `threads` threads. Tasks are
// handed out in order; each writes only its own queries' results, so the
// results do not depend on which thread ran a task. With one thread (or one
// task) everything runs on R's thread, which then polls as the task bodies
// do. Otherwise workers run the tasks and R's thread polls for interrupts
// and reports progress; on an interrupt the workers stop at their next
// query and the interrupt is raised once they have all returned. A task
// that throws stops the tasks after it; tasks before it still run, and the
// exception of the first failing task is rethrown on R's thread, so the
// error is the one a single thread would have met first.
void run_query_tasks(arma::uword n_queries, arma::uword task_queries,
                     int threads, const WorkerFactory& make_worker,
                     const ProgressCallback& progress);

// A thread count from R: NULL or NA for one thread, otherwise at least 1.
int thread_count(SEXP threads);

}  // namespace korvane

#endif
