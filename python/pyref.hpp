// PyRef: the one owner of a new reference. Every object the module obtains as
// a new reference lives in a PyRef until it is handed on with release() (to a
// call that steals it, or as a return value) or dropped with the owner. A raw
// PyObject* anywhere in this module is a borrowed reference.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tessera::py {

class PyRef {
public:
    PyRef() noexcept = default;
    // Takes ownership of a new reference (nullptr allowed: an empty owner,
    // typically with a Python exception pending).
    explicit PyRef(PyObject* owned) noexcept : ptr_(owned) {}
    // A new reference to a borrowed object.
    static PyRef borrow(PyObject* borrowed) noexcept {
        Py_XINCREF(borrowed);
        return PyRef(borrowed);
    }

    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            PyObject* old = std::exchange(ptr_, std::exchange(other.ptr_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    // Dropping a reference can run arbitrary code; the interpreter lock must be held.
    ~PyRef() { Py_XDECREF(ptr_); }

    PyObject* get() const noexcept { return ptr_; }
    // Hands the reference to the caller; the owner is empty afterwards.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

private:
    PyObject* ptr_ = nullptr;
};

}  // namespace tessera::py
