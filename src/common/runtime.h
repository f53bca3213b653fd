// Running query loops on several threads, polling for interrupts between
// queries, and keeping BLAS to one thread while they run.
//
// Only the host's thread (the thread R called the native code on) may reach
// the host: poll for interrupts, print, report progress. Workers run the
// per-query code on native memory alone; whatever they would have handed to
// the host (an Armadillo message, an exception, a finished count for the
// progress bar) is carried to the host's thread, which passes it on through
// the hooks of common/hooks.h and the progress report.
#ifndef KORVANE_COMMON_RUNTIME_H
#define KORVANE_COMMON_RUNTIME_H

#include "common/arma.h"

#include <atomic>
#include <functional>
#include <sstream>

namespace korvane {

// ---- Interrupts ----------------------------------------------------------

// A poll for a user interrupt, made between queries. On the host's thread
// the host is asked (hooks::check_interrupt), and an interrupt unwinds the
// call; on a worker the shared stop flag is read, and a raised flag throws
// WorkerStopped, which ends that worker's loop.
void poll_interrupt();

struct WorkerStopped {};

// At every query of a task: on a worker whose team has been told to stop,
// throws WorkerStopped, so that workers stop at their next query; on the
// host's thread nothing, as the host is polled where the single-threaded
// routines always polled it.
void stop_if_told();

// What a worker thread knows about its team. The team installs one on each
// of its workers for the life of the worker (null on every other thread);
// poll_interrupt, stop_if_told and armadillo_messages read it.
struct WorkerContext {
  const std::atomic<bool>* stop = nullptr;
  std::ostringstream messages;
};

void set_worker_context(WorkerContext* context);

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

// Told, on the host's thread, how many queries have finished since its last
// call; empty for no progress report. The binding makes it from R's
// progress function.
using ProgressReport = std::function<void(double finished)>;

// How a routine's query loop runs: on how many threads, telling whom of
// the finished queries. The default is the plain routines' loop.
struct QueryThreads {
  int threads = 1;
  ProgressReport progress;
};

// The bar advances once this many queries have finished since its last
// step, or once a second of work has finished any query: often enough to
// look alive, rarely enough to cost nothing against the queries.
constexpr unsigned progress_queries = 16;
constexpr double progress_seconds = 1.0;

// How long the host's thread waits between polls for an interrupt: short
// enough that an interrupt feels immediate, long enough that polling costs
// nothing.
constexpr int poll_milliseconds = 50;

// One task's work (a range of queries), run on the thread that took it.
using TaskBody = std::function<void(arma::uword task)>;
// Makes one thread's task body with that thread's own work buffers; called
// once on each thread before its first task.
using WorkerFactory = std::function<TaskBody()>;

// Runs the tasks 0 ... ceil(n_queries / task_queries) - 1, task t covering
// queries t * task_queries onwards, on up to `run.threads` threads. Tasks
// are handed out in order; each writes only its own queries' results, so
// the results do not depend on which thread ran a task. With one thread (or
// one task) everything runs on the host's thread, which then polls as the
// task bodies do. Otherwise workers run the tasks and the host's thread
// polls for interrupts and reports progress; on an interrupt the workers
// stop at their next query and the interrupt is raised once they have all
// returned. A task that throws stops the tasks after it; tasks before it
// still run, and the exception of the first failing task is rethrown on the
// host's thread, so the error is the one a single thread would have met
// first.
void run_query_tasks(arma::uword n_queries, arma::uword task_queries,
                     const QueryThreads& run, const WorkerFactory& make_worker);

}  // namespace korvane

#endif
