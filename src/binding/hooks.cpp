// The hooks of common/hooks.h: how the shared ground reaches R. It needs
// Rcpp alone, so that a test harness can compile it without the binding's
// entries.
#include "common/arma.h"

#include "common/hooks.h"

namespace korvane {
namespace hooks {

void check_interrupt() { Rcpp::checkUserInterrupt(); }

std::ostream& console() { return Rcpp::Rcerr; }

}  // namespace hooks
}  // namespace korvane
