// A readable binary file object as the input of a core read: the ByteSource
// made over it pulls each block through the object's read(), so a read of
// any size holds one block of the object's bytes at a time.
//
// The core calls the read function with the interpreter lock released (and
// only from the thread that frames the records), so each call takes the lock
// for its call into Python. An exception the object raises is kept here, the
// core sees an I/O error and stops, and the caller raises the exception as
// it is once the core has returned.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "error.hpp"
#include "fetched_error.hpp"
#include "pyref.hpp"
#include "source.hpp"

namespace tessera::py {

class FileInput {
public:
    FileInput() = default;
    FileInput(const FileInput&) = delete;
    FileInput& operator=(const FileInput&) = delete;

    // Reads through `file` from here on (nullptr: none, dropping the one held).
    // The lock must be held.
    void reset(PyObject* file) { file_ = PyRef::borrow(file); }
    explicit operator bool() const noexcept { return static_cast<bool>(file_); }
    // The object read from (borrowed), or nullptr.
    PyObject* object() const noexcept { return file_.get(); }

    // A source over the object. This input must outlive it and keep the object.
    [[nodiscard]] Result<ByteSource> source() { return ByteSource::from_function(read, this); }

    // After a core call over the object failed with `error`, with the lock
    // held: when the object's exception is what ended the call (the core
    // reports it as an I/O error), or is an interrupt, sets it as the
    // pending exception and returns true. A defect the core found first in
    // the data is reported instead, as for the same bytes in a file; the
    // exception is dropped.
    bool restore_failure(const Error& error);

private:
    // The core's read function; `context` is the FileInput.
    static std::int64_t read(void* context, std::uint8_t* dst, std::size_t capacity);

    PyRef file_;
    std::optional<FetchedError> failure_;  // raised by file.read() inside a core call
};

}  // namespace tessera::py
