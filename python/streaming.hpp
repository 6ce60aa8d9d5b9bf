// Private classes of the extension for streaming rows: _RowReader yields the
// rows of a matrix file a batch of origins at a time, _RowWriter takes the rows
// of one origin at a time. They serve the package's iter_rows, open_writer and
// lazy array reads; they are not part of the module's public surface (no entry
// in __all__).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tessera::py {

// Sets _RowReader and _RowWriter on the module, without listing them in
// __all__. False with an exception set on failure.
[[nodiscard]] bool add_streaming_classes(PyObject* module);

}  // namespace tessera::py
