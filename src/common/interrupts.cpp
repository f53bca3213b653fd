/*
 * Routes messages and interrupt polls by thread: with a worker context set they use its buffer and
 * stop flag, otherwise the host's hooks.
 */
#include "common/runtime.h"

#include "common/hooks.h"

namespace korvane {

namespace {

thread_local WorkerContext* worker_context = nullptr;

}  // namespace

void set_worker_context(WorkerContext* context) { worker_context = context; }

std::ostream& armadillo_messages() {
  if (worker_context != nullptr) return worker_context->messages;
  return hooks::console();
}

void poll_interrupt() {
  if (worker_context != nullptr) {
    // Relaxed order is enough: the flag guards no other data here, and a late read only delays the
    // stop.
    if (worker_context->stop->load(std::memory_order_relaxed))
      throw WorkerStopped();
    return;
  }
  hooks::check_interrupt();
}

void stop_if_told() {
  if (worker_context != nullptr &&
      worker_context->stop->load(std::memory_order_relaxed))
    throw WorkerStopped();
}

}  // namespace korvane
