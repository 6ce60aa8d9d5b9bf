// The extension's private class _Stack for the package's Matrix, whose
// values live in NumPy memory instead of a _MatrixCore: its static methods
// read a file straight into an array NumPy owns, write a file straight from
// the caller's arrays, and describe the tables of an edited header. The
// module sets it as a private attribute, outside __all__.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <span>

namespace tessera::py {

// The class _Stack (borrowed), made once per process on first request;
// nullptr with an exception set on failure.
PyObject* stack_class();

// A new C-ordered float64 array of `shape` that takes over `values` (from
// calloc or malloc, exactly the product of the shape): its base object frees
// them with std::free when the last array over them goes. On failure the
// values are freed at once and nullptr returned with an exception set.
// Defined in numpy_exchange.cpp, the one source that speaks NumPy's C API.
PyObject* stack_array_owning(std::span<double> values, std::array<Py_ssize_t, 3> shape);

}  // namespace tessera::py
