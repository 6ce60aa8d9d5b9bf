// InterruptCheck: lets Ctrl-C stop a whole read or write that runs with the
// interpreter lock released. The interpreter runs signal handlers only
// between bytecodes, so a core call of many seconds would otherwise hold back
// a KeyboardInterrupt until it returns. The core asks the check between its
// batches (ThreadOptions::stop); at most every kInterval the check takes the
// lock back and runs the handlers that are due, as the interpreter's own loop
// would. An exception a handler raises stops the core at once, and is raised
// as it is once the core has returned; nothing else in the call's outcome
// changes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <optional>

#include "fetched_error.hpp"
#include "parallel.hpp"

namespace tessera::py {

class InterruptCheck {
public:
    // Long enough that taking the lock (up to the interpreter's switch
    // interval of 5 ms when another thread runs Python) costs little, short
    // enough that a stop is felt within a fraction of a second.
    static constexpr std::chrono::milliseconds kInterval{100};

    InterruptCheck() : next_(std::chrono::steady_clock::now() + kInterval) {}
    InterruptCheck(const InterruptCheck&) = delete;
    InterruptCheck& operator=(const InterruptCheck&) = delete;

    // The check to put into the core's options; this object must outlive the call.
    StopCheck stop() noexcept { return {&asked, this}; }

    // After the core call, with the lock held: when a handler raised during
    // it, sets that exception and returns true. The caller then drops what
    // the call gave, error or result: the interrupt is never lost.
    bool restore();

private:
    // Called by the core with the lock released.
    static bool asked(void* context);

    std::chrono::steady_clock::time_point next_;
    std::optional<FetchedError> raised_;
};

}  // namespace tessera::py
