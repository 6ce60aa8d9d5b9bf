// ReadSource: the kinds of source a read accepts, told apart in one place.
#include "read_source.hpp"

#include <utility>

#include "convert.hpp"
#include "errors.hpp"

namespace tessera::py {

bool ReadSource::convert(PyObject* obj, SourceKinds kinds, const char* parameter, std::size_t needed) {
    // With bytes_or_path only a bytes object is taken as a buffer; any other buffer falls through
    // to the path conversion, whose TypeError names `parameter`.
    if (kinds == SourceKinds::bytes_or_path ? PyBytes_Check(obj) != 0 : PyObject_CheckBuffer(obj) != 0)
        return buffer_.take(obj, needed);
    if (kinds == SourceKinds::buffer_file_or_path) {
        // A str or path-like object is kept out of the file branch even if it has read(), so it is
        // converted as a path instead.
        const bool path_like = PyUnicode_Check(obj) || PyObject_HasAttrString(obj, "__fspath__");
        if (!path_like && PyObject_HasAttrString(obj, "read")) {
            file_.reset(obj);
            return true;
        }
    }
    PyResult<std::string> path = convert_path(obj, parameter);
    if (!path) return false;
    path_ = std::move(*path);
    return true;
}

Result<ByteSource> ReadSource::open() {
    // A path wins over a file object, and the buffer is the fallback.
    if (path_) return ByteSource::open_file(*path_);
    if (file_) return file_.source();
    return ByteSource::from_memory(buffer_.bytes());
}

PyObject* ReadSource::raise_error(Error error) {
    // When the file object's own exception ended the call, it is restored and raised instead of
    // the core's error.
    if (file_.restore_failure(error)) return nullptr;
    return raise_core_error(std::move(error));
}

void ReadSource::reset() noexcept {
    file_.reset(nullptr);
    buffer_.reset();
}

}  // namespace tessera::py
