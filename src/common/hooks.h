// What the shared ground needs from its host, R, without holding any R
// object: src/binding/hooks.cpp implements these. Both are called on the
// host's thread only (the thread R called the native code on).
#ifndef KORVANE_COMMON_HOOKS_H
#define KORVANE_COMMON_HOOKS_H

#include <ostream>

namespace korvane {
namespace hooks {

// Raises the host's interrupt, as an exception that unwinds the call, when
// the user has asked for one.
void check_interrupt();

// The host's console stream for messages (Armadillo's warnings).
std::ostream& console();

}  // namespace hooks
}  // namespace korvane

#endif
