#include "common/runtime.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <vector>

// The Fortran BLAS entry every BLAS library defines; its address tells which
// loaded library is the BLAS the package was linked to.
extern "C" void dgemm_(const char*, const char*, const int*, const int*,
                       const int*, const double*, const double*, const int*,
                       const double*, const int*, const double*, double*,
                       const int*, std::size_t, std::size_t);

namespace korvane {

namespace {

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

}  // namespace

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

}  // namespace korvane
