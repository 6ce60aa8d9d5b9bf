// Buffers as the input of a core read. A read-only C-contiguous buffer
// (bytes, a read-only memoryview, an mmap opened for reading) is read where
// it lies, through one export taken with the lock held and given back with
// it held again; the export keeps the memory alive and mapped (an mmap
// refuses to close while exported). Any other buffer is copied first, with
// the lock held, since another thread could change it while the core reads.
// A buffer is never read as a file object, whatever methods it has: an mmap
// has read() too, and reading through it would move its position.
//
// HeldBuffer is the module's one owner of a buffer export; the float64 check
// and the shape text of the messages about buffers and arrays live here too.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace tessera::py {

// One buffer export, given back (with the interpreter lock held) when the
// holder goes.
class HeldBuffer {
public:
    HeldBuffer() noexcept = default;
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    HeldBuffer(HeldBuffer&& other) noexcept : view_(other.view_), held_(std::exchange(other.held_, false)) {}
    HeldBuffer& operator=(HeldBuffer&&) = delete;
    ~HeldBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    // Exports `obj` with the buffer protocol's `flags`; false with an
    // exception set.
    bool acquire(PyObject* obj, int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) {
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) return false;
        held_ = true;
        return true;
    }
    const Py_buffer& view() const noexcept { return view_; }
    // The exporting object while the export is held (borrowed), else nullptr.
    PyObject* exporter() const noexcept { return held_ ? view_.obj : nullptr; }
    // Gives the export back now (the lock held).
    void release() noexcept {
        if (std::exchange(held_, false)) PyBuffer_Release(&view_);
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// Whether an export holds native float64 values, in the buffer protocol's
// struct notation: "d", "@d", "=d", or the explicit byte order of this
// machine ("<d" on a little-endian one). A byte-swapped float64 is not.
bool is_native_float64(const Py_buffer& view) noexcept;

// A shape as the messages show it: as Python prints a tuple ("(3,)",
// "(2, 3)") or as a list ("[2, 3]").
enum class ShapeStyle : std::uint8_t { tuple, list };
std::string shape_text(std::span<const Py_ssize_t> shape, ShapeStyle style = ShapeStyle::tuple);

// The shape of an export (empty when the exporter gave none).
inline std::span<const Py_ssize_t> shape_of(const Py_buffer& view) noexcept {
    if (view.shape == nullptr || view.ndim <= 0) return {};
    return {view.shape, static_cast<std::size_t>(view.ndim)};
}

// The bytes of a buffer for the life of this object (which must go with the
// lock held).
class BufferInput {
public:
    // Takes `obj`'s bytes: in place or a copy of its first `needed` bytes
    // (all a read looks at; a strided buffer is copied whole). False with an
    // exception set.
    bool take(PyObject* obj, std::size_t needed = SIZE_MAX);
    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    // The object whose memory is read in place (borrowed), or nullptr.
    PyObject* exporter() const noexcept { return held_.exporter(); }
    // Gives back the export, or drops the copy (the lock held).
    void reset() noexcept {
        held_.release();
        copy_.reset();
        bytes_ = {};
    }

private:
    HeldBuffer held_;
    std::unique_ptr<std::uint8_t[]> copy_;
    std::span<const std::uint8_t> bytes_;
};

}  // namespace tessera::py
