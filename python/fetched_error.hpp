// FetchedError: the one owner of an exception taken out of the interpreter's
// error indicator, for the places that look at a pending exception and then
// put it back, replace it, or chain it as the cause of another. Fetching
// normalises it, so value() is always an exception instance (or empty when
// nothing was pending). The interpreter lock must be held throughout.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "pyref.hpp"

namespace tessera::py {

class FetchedError {
public:
    // Takes the pending exception, leaving none set.
    [[nodiscard]] static FetchedError fetch() noexcept {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        if (type != nullptr) PyErr_NormalizeException(&type, &value, &traceback);
        FetchedError fetched;
        fetched.type_ = PyRef(type);
        fetched.value_ = PyRef(value);
        fetched.traceback_ = PyRef(traceback);
        return fetched;
    }

    FetchedError(FetchedError&&) noexcept = default;
    FetchedError& operator=(FetchedError&&) noexcept = default;

    // The exception's class and instance (borrowed; nullptr when empty).
    PyObject* type() const noexcept { return type_.get(); }
    PyObject* value() const noexcept { return value_.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(value_); }

    // Sets the exception as the pending one again; the owner is empty afterwards.
    void restore() noexcept {
        PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    }

    // The instance with its traceback attached, for chaining as a cause; the
    // owner is empty afterwards.
    [[nodiscard]] PyRef take_value() noexcept {
        if (value_ && traceback_) PyException_SetTraceback(value_.get(), traceback_.get());
        type_ = PyRef();
        traceback_ = PyRef();
        return std::move(value_);
    }

private:
    FetchedError() noexcept = default;

    PyRef type_;
    PyRef value_;
    PyRef traceback_;
};

}  // namespace tessera::py
