// Private classes of the extension for streaming rows: _RowReader yields the
// rows of a matrix file a batch of origins at a time, _RowWriter takes the rows
// of one origin at a time. They serve the package's iter_rows, open_writer and
// lazy array reads; they are not part of the module's public surface (no entry
// in __all__).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tessera::py {

// The classes _RowReader and _RowWriter (borrowed), made once per process on
// first request; nullptr with an exception set on failure.
PyObject* row_reader_class();
PyObject* row_writer_class();

}  // namespace tessera::py
