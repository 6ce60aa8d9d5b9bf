// BufferInput::take (in place when the buffer cannot change, else a copy),
// the float64 check and the shape text.
#include "buffer_input.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tessera::py {

// The item size is checked before the format is read, so an export with items of any other size is
// refused. A null format, from an exporter that gave none, also counts as not float64.
bool is_native_float64(const Py_buffer& view) noexcept {
    if (view.itemsize != static_cast<Py_ssize_t>(sizeof(double)) || view.format == nullptr) return false;
    const std::string_view format(view.format);
#if PY_BIG_ENDIAN
    constexpr std::string_view kExplicit = ">d";
#else
    constexpr std::string_view kExplicit = "<d";
#endif
    return format == "d" || format == "@d" || format == "=d" || format == kExplicit;
}

std::string shape_text(std::span<const Py_ssize_t> shape, ShapeStyle style) {
    const bool tuple = style == ShapeStyle::tuple;
    std::string text = tuple ? "(" : "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i != 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    // A one-element tuple gets the trailing comma Python prints: shape {3} gives "(3,)". The list
    // style gives "[3]".
    if (tuple && shape.size() == 1) text += ",";
    text += tuple ? ")" : "]";
    return text;
}

bool BufferInput::take(PyObject* obj, std::size_t needed) {
    reset();
    // PyBUF_FULL_RO asks for no particular layout, so strided and read-only exports are accepted
    // here and sorted out below.
    if (!held_.acquire(obj, PyBUF_FULL_RO)) return false;
    const Py_buffer& view = held_.view();
    const auto size = static_cast<std::size_t>(view.len);
    const bool contiguous = PyBuffer_IsContiguous(&view, 'C') != 0;
    if (view.readonly && contiguous) {
        bytes_ = {static_cast<const std::uint8_t*>(view.buf), size};
        return true;
    }
    // A contiguous buffer is copied only as far as `needed`, but a strided one is flattened whole,
    // since PyBuffer_ToContiguous writes view.len bytes. With len 100 and needed 40, 40 bytes or
    // 100 bytes are copied, and 40 are exposed either way.
    const std::size_t copied = contiguous ? std::min(size, needed) : size;
    // At least one byte is allocated so an empty buffer still has a non-null copy.
    copy_ = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(copied, 1));
    if (contiguous) {
        if (copied != 0) std::memcpy(copy_.get(), view.buf, copied);
    } else if (PyBuffer_ToContiguous(copy_.get(), &view, view.len, 'C') < 0) {
        held_.release();
        copy_.reset();
        return false;
    }
    bytes_ = {copy_.get(), std::min(copied, needed)};
    // The copy no longer depends on the export, so it is given back at once, and exporter() then
    // returns nullptr.
    held_.release();
    return true;
}

}  // namespace tessera::py
