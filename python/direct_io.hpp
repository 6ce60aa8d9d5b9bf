// The extension's private functions for the package's Matrix, whose values
// live in NumPy memory instead of a _MatrixCore: reading a file straight
// into an array NumPy owns, writing a file straight from the caller's arrays,
// and the table descriptions of an edited header. They are module functions
// with underscore names, kept out of __all__.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <span>

namespace tessera::py {

// Adds the private functions to the module (not to __all__). False with an
// exception set on failure.
bool add_direct_io_functions(PyObject* module);

// A new C-ordered float64 array of `shape` that takes over `values` (from
// calloc or malloc, exactly the product of the shape): its base object frees
// them with std::free when the last array over them goes. On failure the
// values are freed at once and nullptr returned with an exception set.
// Defined in numpy_exchange.cpp, the one source that speaks NumPy's C API.
PyObject* stack_array_owning(std::span<double> values, std::array<Py_ssize_t, 3> shape);

}  // namespace tessera::py
