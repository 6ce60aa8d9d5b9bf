// NumPy's C array interface, for the one source that exchanges arrays
// (numpy_exchange.cpp). No other file includes NumPy's headers.
//
// The headers reach NumPy through a table of function pointers that NumPy
// publishes as the capsule `_ARRAY_API`. Instead of import_array(), which
// runs when the module is imported, the table is filled on the first use of
// an array member (load_numpy_api), so importing the extension module never
// imports NumPy. The module is built against NumPy 2 headers but targets the
// 1.22 C API, so that one build runs on NumPy 1.26 and on 2.x.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef NPY_NO_DEPRECATED_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#endif
#define NPY_TARGET_VERSION NPY_1_22_API_VERSION
// The table pointer gets a name of its own (not the default static
// PyArray_API) and is defined once, in numpy_exchange.cpp; NO_IMPORT_ARRAY
// keeps the header from defining it and import_array().
#define PY_ARRAY_UNIQUE_SYMBOL tessera_numpy_array_api
#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

namespace tessera::py {

// Fills NumPy's function table on first use, once per process: imports
// numpy, asks numpy.lib.NumpyVersion for the major version, takes the
// `_ARRAY_API` capsule of numpy._core.multiarray (2.x) or
// numpy.core.multiarray (1.x) and checks that the running NumPy provides the
// ABI and C-API level this build needs. Returns false with ImportError
// "Failed to access NumPy array API capsule: {reason}" set (the underlying
// exception, if any, as its cause) when it cannot; a later call tries again.
// The caller must hold the interpreter lock.
[[nodiscard]] bool load_numpy_api();

}  // namespace tessera::py
