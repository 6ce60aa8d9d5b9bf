// The read function behind FileInput: one call of the object's read(n) per
// refill of the core's buffer, the bytes copied out while the lock is held,
// since nothing keeps the returned object alive once the lock is let go.
#include "file_input.hpp"

#include <cerrno>
#include <cstring>

#include "buffer_input.hpp"
#include "gil.hpp"

namespace tessera::py {

std::int64_t FileInput::read(void* context, std::uint8_t* dst, std::size_t capacity) {
    auto* input = static_cast<FileInput*>(context);
    EnsureGil held;
    // The core stops at the first failure; a later call only repeats it.
    if (input->failure_) return -EIO;
    PyRef data(PyObject_CallMethod(input->file_.get(), "read", "n", static_cast<Py_ssize_t>(capacity)));
    HeldBuffer view;
    if (!data || !view.acquire(data.get(), PyBUF_SIMPLE)) {
        input->failure_ = FetchedError::fetch();
        return -EIO;
    }
    const auto got = static_cast<std::size_t>(view.view().len);
    if (got > capacity) {
        view.release();
        PyErr_Format(PyExc_ValueError, "read() returned %zu bytes where at most %zu were asked for", got, capacity);
        input->failure_ = FetchedError::fetch();
        return -EIO;
    }
    if (got != 0) std::memcpy(dst, view.view().buf, got);
    return static_cast<std::int64_t>(got);
}

bool FileInput::restore_failure(const Error& error) {
    if (!failure_) return false;
    FetchedError failure = std::move(*failure_);
    failure_.reset();
    // An interrupt (KeyboardInterrupt, SystemExit) is never dropped.
    const bool interrupt = !PyErr_GivenExceptionMatches(failure.type(), PyExc_Exception);
    if (!interrupt && (error.kind() != ErrorKind::io || error.is_allocation_failure())) return false;
    failure.restore();
    return true;
}

}  // namespace tessera::py
