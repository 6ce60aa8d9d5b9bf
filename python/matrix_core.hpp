// _MatrixCore, the Python object that owns one Matrix, as seen by the other
// sources of the module: its instance layout, the access guards that let
// readers share a matrix and give a change exclusive use of it, the table
// selector shared by every member with a `table` argument, and the members
// that live in numpy_exchange.cpp but belong to the class's member table.
//
// Access is counted in one atomic per instance (0 idle, k > 0 readers, -1 one
// writer). A conflict fails at once instead of waiting: the waiting thread
// would hold the interpreter lock that a writer releasing it needs back.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "classes.hpp"
#include "matrix.hpp"

namespace tessera::py {

struct MatrixCoreObject {
    PyObject_HEAD
    // 0 = idle, k > 0 = k shared accesses, -1 = one exclusive access.
    std::atomic<std::int64_t> access;
    // Owned for the life of the instance, constructed in place when the
    // instance is made and destroyed in its dealloc.
    Matrix matrix;
};

inline MatrixCoreObject* as_matrix_core_object(PyObject* self) noexcept {
    return reinterpret_cast<MatrixCoreObject*>(self);
}

// The receiver of an instance member as a _MatrixCore, or nullptr with a
// TypeError set when it is something else. `member` names the member in the
// message.
MatrixCoreObject* matrix_core_receiver(PyObject* self, const char* member);

// Shared access for reading members. Acquired by the constructor; when it
// fails (an exclusive access is in progress) RuntimeError "Already mutably
// borrowed" is set and the guard converts to false. Released when the guard
// ends, on every path.
class SharedAccess {
public:
    explicit SharedAccess(MatrixCoreObject* self) noexcept : counter_(&self->access) {
        std::int64_t current = counter_->load(std::memory_order_acquire);
        for (;;) {
            if (current == -1) {
                counter_ = nullptr;
                PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
                return;
            }
            // On failure `current` is refreshed with the value another thread set.
            if (counter_->compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
                return;
            }
        }
    }
    ~SharedAccess() {
        if (counter_ != nullptr) counter_->fetch_sub(1, std::memory_order_release);
    }
    SharedAccess(const SharedAccess&) = delete;
    SharedAccess& operator=(const SharedAccess&) = delete;

    explicit operator bool() const noexcept { return counter_ != nullptr; }

private:
    std::atomic<std::int64_t>* counter_;
};

// Exclusive access for changing members: one compare-and-swap from idle; any
// other state fails at once with RuntimeError "Already borrowed".
class ExclusiveAccess {
public:
    explicit ExclusiveAccess(MatrixCoreObject* self) noexcept : counter_(&self->access) {
        std::int64_t idle = 0;
        if (!counter_->compare_exchange_strong(idle, -1, std::memory_order_acq_rel, std::memory_order_acquire)) {
            counter_ = nullptr;
            PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        }
    }
    ~ExclusiveAccess() {
        if (counter_ != nullptr) counter_->store(0, std::memory_order_release);
    }
    ExclusiveAccess(const ExclusiveAccess&) = delete;
    ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;

    explicit operator bool() const noexcept { return counter_ != nullptr; }

private:
    std::atomic<std::int64_t>* counter_;
};

// The table selector: a str names a table (the first with exactly that name),
// an int-like object 0..255 is a 1-based index checked against the table
// count. On success *out holds the 1-based index and 0 is returned; otherwise
// -1 with ValueError ("table \"b\" not found in matrix header", "table index
// must be within 1..=T (got v)") or TypeError ("table must be a table name
// (str) or 1-based index (int)") set.
int select_table(const Matrix& matrix, PyObject* table, std::uint8_t* out);

// A new _MatrixCore instance that owns `matrix` (moved in), or nullptr with an
// exception set.
PyObject* wrap_matrix(Matrix&& matrix);

// The array members of the class, defined in numpy_exchange.cpp. All are
// METH_FASTCALL | METH_KEYWORDS callables; the last two are static methods
// (self is nullptr).
PyObject* matrix_core_table_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* matrix_core_set_table_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* matrix_core_stack_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* matrix_core_set_stack_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* matrix_core_write_from_stack(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* matrix_core_to_bytes_from_stack(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames);

}  // namespace tessera::py
