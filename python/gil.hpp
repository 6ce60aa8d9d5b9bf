// Scopes for the interpreter lock. ReleaseGil frees it for core work that
// touches no Python object and takes it back when the scope ends, also when a
// C++ exception unwinds through it; without_gil runs one body in such a
// scope. EnsureGil takes the lock from a thread that may or may not hold it
// already.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tessera::py {

class ReleaseGil {
public:
    ReleaseGil() noexcept : state_(PyEval_SaveThread()) {}
    ~ReleaseGil() { PyEval_RestoreThread(state_); }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    PyThreadState* state_;
};

// Runs `body` with the interpreter lock released and hands back its result
// once the lock is held again (also when it throws). The body must touch no
// Python object; a callback that needs one takes the lock itself (EnsureGil).
template <class Body>
auto without_gil(Body&& body) {
    ReleaseGil released;
    return std::forward<Body>(body)();
}

class EnsureGil {
public:
    EnsureGil() noexcept : state_(PyGILState_Ensure()) {}
    ~EnsureGil() { PyGILState_Release(state_); }
    EnsureGil(const EnsureGil&) = delete;
    EnsureGil& operator=(const EnsureGil&) = delete;

private:
    PyGILState_STATE state_;
};

}  // namespace tessera::py
