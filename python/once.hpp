// OnceCell: a process-wide object (a class or exception class) created on
// first request and kept until the process ends. A thread that has to wait
// for another thread's creation must not wait while holding the interpreter
// lock: the creating thread needs that lock to finish, so waiting with it held
// would deadlock. The lock is therefore given up before the cell's mutex is
// taken, and the creating thread takes it back for the creation call itself.
// A failed creation leaves the cell empty, so a later request tries again.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <mutex>

#include "gil.hpp"

namespace tessera::py {

class OnceCell {
public:
    constexpr OnceCell() noexcept = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    // The stored object (borrowed). On first request `create` runs with the
    // interpreter lock held and returns a new reference, which the cell keeps
    // for good, or nullptr with a Python exception set, which is returned as is.
    // The caller must hold the interpreter lock.
    template <class Create>
    PyObject* get(Create&& create) {
        if (PyObject* ready = value_.load(std::memory_order_acquire)) return ready;
        PyObject* value = nullptr;
        {
            ReleaseGil released;
            std::lock_guard<std::mutex> lock(mutex_);
            value = value_.load(std::memory_order_relaxed);
            if (value == nullptr) {
                EnsureGil held;
                value = create();
                if (value != nullptr) value_.store(value, std::memory_order_release);
            }
        }
        return value;
    }

    // The object if it has been created, else nullptr (no exception set).
    PyObject* peek() const noexcept { return value_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::atomic<PyObject*> value_{nullptr};
};

}  // namespace tessera::py
