/*
 * Splits a run of queries into tasks and runs them on worker threads, or on the calling thread
 * when one worker is enough or no thread can be started. Workers draw task numbers from an atomic
 * counter and leave counts, messages and the lowest-numbered task's exception in a shared Team.
 * Meanwhile the calling thread loops over that state, reporting progress and polling for
 * interrupts. Once the workers are joined, it prints the messages in task order, then rethrows the
 * kept exception or makes the last progress report.
 */
#include "common/runtime.h"

#include "common/hooks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace korvane {

namespace {

// ---- Progress -------------------------------------------------------------

// Counts finished queries and hands them to the progress report in steps of at
// least progress_queries, or after progress_seconds with anything new. Used
// on the host's thread only.
struct ProgressReporter {
  explicit ProgressReporter(const ProgressReport& progress)
      : progress(progress), last(std::chrono::steady_clock::now()) {}

  bool enabled() const { return static_cast<bool>(progress); }

  void advance_to(arma::uword finished) {
    if (!enabled() || finished <= reported) return;
    const arma::uword fresh = finished - reported;
    const auto now = std::chrono::steady_clock::now();
    const double waited = std::chrono::duration<double>(now - last).count();
    // Both limits must be unmet to hold back: 10 new queries after 0.2 s wait, but 10 after 1.2 s,
    // or 16 at once, are reported.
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
    // Updated before the callback runs, so a callback that throws does not leave the same queries
    // to be counted again.
    reported = finished;
    last = now;
    progress(fresh);
  }

  const ProgressReport& progress;
  arma::uword reported = 0;
  std::chrono::steady_clock::time_point last;
};

// ---- The team of worker threads -------------------------------------------

constexpr arma::uword no_task = std::numeric_limits<arma::uword>::max();

// The sizes are set before the first worker starts and do not change afterwards, so workers read
// them without the mutex.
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
    // The last task may be short: with 10 queries in tasks of 4, task 2 has min(4, 10 - 8) = 2.
    // The task must be below n_tasks, or the unsigned subtraction wraps.
    return std::min(task_queries, n_queries - task * task_queries);
  }
};

// Called at most once per task, on success, stop or failure alike, so each task has at most one
// entry. Text written while the worker was being set up goes out with its first task.
void keep_messages(Team& team, WorkerContext& context, arma::uword task) {
  if (context.messages.tellp() <= 0) return;
  std::lock_guard<std::mutex> lock(team.mutex);
  team.messages.emplace_back(task, context.messages.str());
  context.messages.str("");
}

// Must be called from inside a catch block, as it takes the exception being handled. The
// comparison is repeated under the mutex so that the task number and its exception stay a pair.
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
  set_worker_context(&context);
  // Nothing may escape this function: an exception leaving a thread's entry function would
  // terminate the process.
  try {
    // A worker that cannot set up (memory) fails as the call would have
    // before its first query.
    TaskBody body;
    try {
      body = make_worker();
    } catch (const WorkerStopped&) {
      throw;
    } catch (...) {
      // Counted as task 0, the lowest number, so no later failure replaces it and the other
      // workers take up no task above 0.
      record_failure(team, 0);
      throw WorkerStopped();
    }
    while (!team.stop.load()) {
      const arma::uword task = team.next_task.fetch_add(1);
      // Numbers are handed out in rising order, so when task 5 fails, tasks 0 to 4 are already
      // taken and run to their end; only higher ones are dropped. That is why a failure does not
      // raise the stop flag.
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
  set_worker_context(nullptr);
  {
    std::lock_guard<std::mutex> lock(team.mutex);
    --team.running;
  }
  team.changed.notify_all();
}

// Joins every worker when the call ends, however it ends: an interrupt or
// an R error raised on the host's thread tells the workers to stop first.
struct WorkerThreads {
  explicit WorkerThreads(Team& team) : team(team) {}
  // Joining here keeps the Team alive until each worker has made its last notify_all, and
  // std::thread objects must not be destroyed while joinable.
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

void run_query_tasks(arma::uword n_queries, arma::uword task_queries,
                     const QueryThreads& run, const WorkerFactory& make_worker) {
  const int threads = run.threads;
  if (n_queries == 0) return;
  // A zero task size would divide by zero below.
  task_queries = std::max<arma::uword>(task_queries, 1);
  ProgressReporter reporter(run.progress);
  // Rounds up: 10 queries in tasks of 4 give (10 + 3) / 4 = 3 tasks.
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
        // Counted before the thread starts, since a quick worker may subtract itself at once and
        // the unsigned count must not drop below zero.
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
      // Read together with the finished count under one lock, so when done is true the count is
      // final.
      const bool done = team.running == 0;
      const arma::uword finished = team.finished_queries;
      lock.unlock();
      // Both may raise (an R error in the progress callback, an interrupt):
      // the workers are then stopped and joined before it unwinds further.
      reporter.advance_to(finished);
      if (done) break;
      hooks::check_interrupt();
      lock.lock();
      // Checked again because the lock was released: a notification sent meanwhile would be lost,
      // and waiting would delay the report by up to one poll.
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
  for (const auto& message : team.messages) hooks::console() << message.second;
  if (team.failure) std::rethrow_exception(team.failure);
  // Needs no lock, as the workers have been joined.
  reporter.finish(team.finished_queries);
}

}  // namespace korvane
