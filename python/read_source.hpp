// ReadSource: the one conversion of a `source` argument that a read takes its
// bytes from, and the input it gives the core. A path is opened by the core;
// a buffer is read in place or copied first (BufferInput); a readable binary
// file object is read in blocks through its read() (FileInput). Which of
// these a callable accepts is its SourceKinds: the readers behind the
// package's Matrix take all three, _MatrixCore's only a bytes object or a
// path, as its byte-string entry points do.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "buffer_input.hpp"
#include "error.hpp"
#include "file_input.hpp"
#include "source.hpp"

namespace tessera::py {

enum class SourceKinds : std::uint8_t {
    // A bytes object (subclasses too) or a path; any other buffer is refused
    // by the path conversion's TypeError.
    bytes_or_path,
    // Any buffer first (an mmap has read() too), then an object with read()
    // that is neither a str nor path-like, then a path.
    buffer_file_or_path,
};

class ReadSource {
public:
    ReadSource() = default;
    ReadSource(const ReadSource&) = delete;
    ReadSource& operator=(const ReadSource&) = delete;

    // Takes `obj` as the source, with the lock held. A writable buffer is
    // copied only as far as `needed` bytes (all a header read looks at).
    // False with an exception set; the path conversion's TypeError is named
    // after `parameter`.
    [[nodiscard]] bool convert(PyObject* obj, SourceKinds kinds, const char* parameter = "source",
                               std::size_t needed = SIZE_MAX);

    // The core's input over the source. Callable with the lock released: a
    // file object's reads take it back for each block.
    [[nodiscard]] Result<ByteSource> open();

    // Raises the error of a failed core call over this source, with the lock
    // held: the exception a file object raised when that is what ended the
    // call, else the core's. Always returns nullptr.
    PyObject* raise_error(Error error);

    // The objects the source holds references to (borrowed; nullptr when
    // none), for a garbage collector's traversal.
    PyObject* file_object() const noexcept { return file_.object(); }
    PyObject* exporter() const noexcept { return buffer_.exporter(); }

    // Drops the file object and gives back the buffer, with the lock held.
    void reset() noexcept;

private:
    std::optional<std::string> path_;
    FileInput file_;
    BufferInput buffer_;
};

}  // namespace tessera::py
