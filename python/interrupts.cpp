// The question InterruptCheck answers for the core, and the exception it
// keeps for the caller.
#include "interrupts.hpp"

#include "gil.hpp"

namespace tessera::py {

bool InterruptCheck::asked(void* context) {
    auto* check = static_cast<InterruptCheck*>(context);
    if (check->raised_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < check->next_) return false;
    check->next_ = now + kInterval;
    // On a thread other than the main one this runs no handler and returns 0.
    EnsureGil held;
    if (PyErr_CheckSignals() == 0) return false;
    check->raised_ = FetchedError::fetch();
    return true;
}

bool InterruptCheck::restore() {
    if (!raised_) return false;
    FetchedError raised = std::move(*raised_);
    raised_.reset();
    raised.restore();
    return true;
}

}  // namespace tessera::py
