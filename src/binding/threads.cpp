#include "binding/threads.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// The Fortran BLAS entry every BLAS library defines; its address tells which
// loaded library is the BLAS the package was linked to.
extern "C" void dgemm_(const char*, const char*, const int*, const int*,
                       const int*, const double*, const double*, const int*,
                       const double*, const int*, const double*, double*,
                       const int*, std::size_t, std::size_t);

namespace korvane {

namespace {

// What a worker thread knows about its team; null on every other thread.
struct WorkerContext {
  const std::atomic<bool>* stop = nullptr;
  std::ostringstream messages;
};

thread_local WorkerContext* worker_context = nullptr;

// ---- BLAS thread setters ----------------------------------------------------

// One library's pair of entry points, adapted to int counts. BLIS counts in
// its own integer type (64 bits in its default builds).
struct BlasControl {
  int (*get)(void* get_symbol) = nullptr;
  void (*set)(void* set_symbol, int count) = nullptr;
  void* get_symbol = nullptr;
  void* set_symbol = nullptr;
};

template <typename Count>
int get_as_int(void* symbol) {
  return static_cast<int>(reinterpret_cast<Count (*)()>(symbol)());
}

template <typename Count>
void set_from_int(void* symbol, int count) {
  reinterpret_cast<void (*)(Count)>(symbol)(static_cast<Count>(count));
}

struct BlasNames {
  const char* get;
  const char* set;
  int (*get_adapter)(void*);
  void (*set_adapter)(void*, int);
};

// FlexiBLAS first: it forwards to whichever library it loaded, which may
// not be visible here at all.
const BlasNames blas_names[] = {
    {"flexiblas_get_num_threads", "flexiblas_set_num_threads",
     get_as_int<int>, set_from_int<int>},
    {"openblas_get_num_threads", "openblas_set_num_threads",
     get_as_int<int>, set_from_int<int>},
    {"MKL_Get_Max_Threads", "MKL_Set_Num_Threads", get_as_int<int>,
     set_from_int<int>},
    {"bli_thread_get_num_threads", "bli_thread_set_num_threads",
     get_as_int<std::int64_t>, set_from_int<std::int64_t>}};

// Looks in the process's global scope and in the library that provides the
// package's dgemm_ (R loads package libraries with local scope, so a BLAS
// that only the package links to is not global). Each library is listed
// once however many places it is found in.
std::vector<BlasControl> find_blas_controls() {
  std::vector<void*> handles{RTLD_DEFAULT};
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&dgemm_), &info) != 0 &&
      info.dli_fname != nullptr) {
    void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) handles.push_back(handle);
  }
  std::vector<BlasControl> controls;
  for (const BlasNames& names : blas_names) {
    for (void* handle : handles) {
      void* get = dlsym(handle, names.get);
      void* set = dlsym(handle, names.set);
      if (get == nullptr || set == nullptr) continue;
      const bool known = std::any_of(
          controls.begin(), controls.end(),
          [set](const BlasControl& c) { return c.set_symbol == set; });
      if (known) continue;
      BlasControl control;
      control.get = names.get_adapter;
      control.set = names.set_adapter;
      control.get_symbol = get;
      control.set_symbol = set;
      controls.push_back(control);
    }
  }
  // The handles opened with RTLD_NOLOAD only raised reference counts of
  // libraries that stay loaded for the life of the process anyway; they are
  // kept open so that the symbols stay valid.
  return controls;
}

const std::vector<BlasControl>& blas_controls() {
  static const std::vector<BlasControl> controls = find_blas_controls();
  return controls;
}

// ---- Progress -------------------------------------------------------------

// Counts finished queries and hands them to the R callback in steps of at
// least progress_queries, or after progress_seconds with anything new. Used
// on R's thread only.
struct ProgressReporter {
  explicit ProgressReporter(const ProgressCallback& callback)
      : function(callback.function),
        last(std::chrono::steady_clock::now()) {}

  bool enabled() const { return function != R_NilValue; }

  void advance_to(arma::uword finished) {
    if (!enabled() || finished <= reported) return;
    const arma::uword fresh = finished - reported;
    const auto now = std::chrono::steady_clock::now();
    const double waited = std::chrono::duration<double>(now - last).count();
    if (fresh < progress_queries && waited < progress_seconds) return;
    report(finished, now);
  }

  void finish(arma::uword finished) {
    if (enabled() && finished > reported)
      report(finished, std::chrono::steady_clock::now());
  }

  void report(arma::uword finished,
              std::chrono::steady_clock::time_point now) {
    const double fresh = static_cast<double>(finished - reported);
    reported = finished;
    last = now;
    Rcpp::Function callback(function);
    callback(fresh);
  }

  SEXP function;
  arma::uword reported = 0;
  std::chrono::steady_clock::time_point last;
};

// ---- The team of worker threads -------------------------------------------

constexpr arma::uword no_task = std::numeric_limits<arma::uword>::max();

struct Team {
  arma::uword n_queries = 0;
  arma::uword task_queries = 1;
  arma::uword n_tasks = 0;

  std::atomic<arma::uword> next_task{0};
  std::atomic<bool> stop{false};
  // The first (lowest) task that threw; tasks after it are not started.
  std::atomic<arma::uword> failed_task{no_task};

  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex:
  arma::uword finished_queries = 0;
  arma::uword running = 0;
  std::exception_ptr failure;
  std::vector<std::pair<arma::uword, std::string>> messages;

  arma::uword task_size(arma::uword task) const {
    return std::min(task_queries, n_queries - task * task_queries);
  }
};

void keep_messages(Team& team, WorkerContext& context, arma::uword task) {
  if (context.messages.tellp() <= 0) return;
  std::lock_guard<std::mutex> lock(team.mutex);
  team.messages.emplace_back(task, context.messages.str());
  context.messages.str("");
}

void record_failure(Team& team, arma::uword task) {
  std::lock_guard<std::mutex> lock(team.mutex);
  if (task < team.failed_task.load()) {
    team.failed_task.store(task);
    team.failure = std::current_exception();
  }
}

void run_worker(Team& team, const WorkerFactory& make_worker) {
  WorkerContext context;
  context.stop = &team.stop;
  worker_context = &context;
  try {
    // A worker that cannot set up (memory) fails as the call would have
    // before its first query.
    TaskBody body;
    try {
      body = make_worker();
    } catch (const WorkerStopped&) {
      throw;
    } catch (...) {
      record_failure(team, 0);
      throw WorkerStopped();
    }
    while (!team.stop.load()) {
      const arma::uword task = team.next_task.fetch_add(1);
      if (task >= team.n_tasks || task > team.failed_task.load()) break;
      try {
        body(task);
      } catch (const WorkerStopped&) {
        keep_messages(team, context, task);
        break;
      } catch (...) {
        keep_messages(team, context, task);
        record_failure(team, task);
        continue;
      }
      keep_messages(team, context, task);
      {
        std::lock_guard<std::mutex> lock(team.mutex);
        team.finished_queries += team.task_size(task);
      }
      team.changed.notify_all();
    }
  } catch (...) {
  }
  worker_context = nullptr;
  {
    std::lock_guard<std::mutex> lock(team.mutex);
    --team.running;
  }
  team.changed.notify_all();
}

// Joins every worker when the call ends, however it ends: an interrupt or
// an R error raised on R's thread tells the workers to stop first.
struct WorkerThreads {
  explicit WorkerThreads(Team& team) : team(team) {}
  ~WorkerThreads() {
    team.stop.store(true);
    for (std::thread& thread : threads)
      if (thread.joinable()) thread.join();
  }
  Team& team;
  std::vector<std::thread> threads;
};

void run_on_r_thread(arma::uword n_queries, arma::uword task_queries,
                     const WorkerFactory& make_worker,
                     ProgressReporter& reporter) {
  TaskBody body = make_worker();
  arma::uword finished = 0;
  for (arma::uword start = 0, task = 0; start < n_queries;
       start += task_queries, ++task) {
    body(task);
    finished += std::min(task_queries, n_queries - start);
    reporter.advance_to(finished);
  }
  reporter.finish(finished);
}

}  // namespace

std::ostream& armadillo_messages() {
  if (worker_context != nullptr) return worker_context->messages;
  return Rcpp::Rcerr;
}

void poll_interrupt() {
  if (worker_context != nullptr) {
    if (worker_context->stop->load(std::memory_order_relaxed))
      throw WorkerStopped();
    return;
  }
  Rcpp::checkUserInterrupt();
}

void stop_if_told() {
  if (worker_context != nullptr &&
      worker_context->stop->load(std::memory_order_relaxed))
    throw WorkerStopped();
}

int blas_threads() {
  const std::vector<BlasControl>& controls = blas_controls();
  if (controls.empty()) return 0;
  return controls.front().get(controls.front().get_symbol);
}

int set_blas_threads(int count) {
  const int previous = blas_threads();
  for (const BlasControl& control : blas_controls())
    control.set(control.set_symbol, count);
  return previous;
}

BlasThreadsPinned::BlasThreadsPinned(int count) : previous(blas_threads()) {
  if (previous > 0 && previous != count) set_blas_threads(count);
}

BlasThreadsPinned::~BlasThreadsPinned() {
  if (previous > 0 && blas_threads() != previous) set_blas_threads(previous);
}

int thread_count(SEXP threads) {
  if (Rf_isNull(threads)) return 1;
  const int count = Rcpp::as<int>(threads);
  if (count == NA_INTEGER || count < 1) return 1;
  return count;
}

void run_query_tasks(arma::uword n_queries, arma::uword task_queries,
                     int threads, const WorkerFactory& make_worker,
                     const ProgressCallback& progress) {
  if (n_queries == 0) return;
  task_queries = std::max<arma::uword>(task_queries, 1);
  ProgressReporter reporter(progress);
  const arma::uword n_tasks = (n_queries + task_queries - 1) / task_queries;
  const arma::uword n_workers =
      std::min<arma::uword>(static_cast<arma::uword>(std::max(threads, 1)),
                            n_tasks);
  if (n_workers <= 1) {
    run_on_r_thread(n_queries, task_queries, make_worker, reporter);
    return;
  }

  Team team;
  team.n_queries = n_queries;
  team.task_queries = task_queries;
  team.n_tasks = n_tasks;
  {
    WorkerThreads workers(team);
    for (arma::uword k = 0; k < n_workers; ++k) {
      {
        std::lock_guard<std::mutex> lock(team.mutex);
        ++team.running;
      }
      try {
        workers.threads.emplace_back(run_worker, std::ref(team),
                                     std::cref(make_worker));
      } catch (const std::system_error&) {
        // The system refused another thread: the ones started share the
        // tasks.
        std::lock_guard<std::mutex> lock(team.mutex);
        --team.running;
        break;
      }
    }
    if (workers.threads.empty()) {
      run_on_r_thread(n_queries, task_queries, make_worker, reporter);
      return;
    }

    std::unique_lock<std::mutex> lock(team.mutex);
    for (;;) {
      const bool done = team.running == 0;
      const arma::uword finished = team.finished_queries;
      lock.unlock();
      // Both may raise (an R error in the progress callback, an interrupt):
      // the workers are then stopped and joined before it unwinds further.
      reporter.advance_to(finished);
      if (done) break;
      Rcpp::checkUserInterrupt();
      lock.lock();
      if (team.running > 0 && team.finished_queries == finished)
        team.changed.wait_for(lock,
                              std::chrono::milliseconds(poll_milliseconds));
    }
  }

  std::sort(team.messages.begin(), team.messages.end(),
            [](const std::pair<arma::uword, std::string>& a,
               const std::pair<arma::uword, std::string>& b) {
              return a.first < b.first;
            });
  for (const auto& message : team.messages) Rcpp::Rcerr << message.second;
  if (team.failure) std::rethrow_exception(team.failure);
  reporter.finish(team.finished_queries);
}

}  // namespace korvane
