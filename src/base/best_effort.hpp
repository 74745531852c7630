#pragma once
// Work whose failure is given up on purpose: cleanup in destructors and
// teardown, a notice nobody waits for, a wake-up of a thread that may be
// gone. `what` names what is given up, so the call site says it, instead of a
// bare catch-all that hides whether anything was meant to be lost.
// Failures: never throws; best_effort returns false when the work threw.
#include <utility>

namespace base {

// Runs f(); returns false when it threw (the exception is dropped).
template <class F>
bool best_effort([[maybe_unused]] const char* what, F&& f) noexcept {
  try {
    std::forward<F>(f)();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace base
