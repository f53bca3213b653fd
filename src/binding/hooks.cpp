// The hooks of common/hooks.h: how the shared ground reaches R.
#include "binding/binding.h"

#include "common/hooks.h"

namespace korvane {
namespace hooks {

void check_interrupt() { Rcpp::checkUserInterrupt(); }

std::ostream& console() { return Rcpp::Rcerr; }

}  // namespace hooks
}  // namespace korvane
