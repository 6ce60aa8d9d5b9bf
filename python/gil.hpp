// Scopes for the interpreter lock. ReleaseGil frees it for core work that
// touches no Python object and takes it back when the scope ends, also when a
// C++ exception unwinds through it; EnsureGil takes it from a thread that may
// or may not hold it already.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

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
