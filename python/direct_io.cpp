// The private class _Stack, whose static methods serve the package's Matrix,
// which keeps its values in one NumPy array instead of a _MatrixCore, so that
// no path moving data needs a copy:
//
//   _Stack.read(source, table_names=None, threads=1)
//       -> (zone_count, banner, run_id, tables, stack)
//   _Stack.read_header(source) -> SchemaResult
//   _Stack.write(target, zone_count, tables, arrays, banner=None, run_id=None,
//                threads=1)
//       -> None (target a path) or bytes (target None)
//   _Stack.table_infos(tables) -> list[TableInfo]
//
// The module itself holds no functions, and the class has no instances.
//
// `threads` is how many threads a call may keep busy, the calling one
// included; the workers are started for the call and joined before it
// returns. The module reads no configuration: the package chooses the count.
//
// Lifetime rules. A read decodes into the core's zero-filled store, and the
// store is then handed to NumPy as it is: the array's base object owns it and
// frees it with the allocator that made it, so the array and every view of
// it keep the values alive, whatever happens to the Matrix. A source that is
// a read-only buffer (bytes, a read-only memoryview, an mmap opened for
// reading) is read in place through one buffer export, taken before the lock
// is released and given back after it is taken again; the export keeps the
// memory mapped and alive (an mmap refuses to close while exported). A
// writable buffer is copied first, since another thread could change it
// mid-read. A readable binary file object is held by a reference for the
// call and read in blocks through its read(), called with the lock taken
// back, from the calling thread only (the one that frames the records); no
// more than one block of its bytes is held at a time. A write takes a
// buffer export of every array before it releases the interpreter lock and
// gives them back only after taking it again: an export holds a reference to
// the array, and NumPy refuses to resize or free the memory of an array that
// is exported, so the rows read while the lock is released cannot vanish.
// The values themselves may still change under a concurrent writer thread,
// as with NumPy's own file writers; the package documents that. An array
// whose memory is not aligned for doubles (one made over bytes at an odd
// offset) is copied first: the encoder reads whole doubles.
//
// Whole reads and writes stop between batches when a signal handler raises
// (Ctrl-C's KeyboardInterrupt), through an InterruptCheck; the exception is
// raised once the core has returned, and nothing of the call is kept.
#include "direct_io.hpp"

#include <algorithm>
#include <ranges>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binder.hpp"
#include "buffer_input.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "format.hpp"
#include "gil.hpp"
#include "header.hpp"
#include "interrupts.hpp"
#include "once.hpp"
#include "parallel.hpp"
#include "private_class.hpp"
#include "read_source.hpp"
#include "reader.hpp"
#include "schema.hpp"
#include "source.hpp"

namespace tessera::py {
namespace {

constexpr const char* kStackName = "_Stack";

ThreadOptions thread_options(unsigned threads) {
    ThreadOptions options;
    options.threads = threads;
    return options;
}

// ---- reading ----------------------------------------------------------------

// The one call into the core's reader, made with the interpreter lock
// released.
Result<Matrix> read_store(ReadSource& source, const std::optional<std::vector<std::string>>& names,
                          const ThreadOptions& options) {
    TESSERA_ASSIGN(ByteSource input, source.open());
    return names ? read_matrix_tables(std::move(input), *names, options) : read_matrix(std::move(input), options);
}

constinit Binder read_binder{kStackName, "read", {"source", "table_names", "threads"}, 1};

PyObject* stack_read(std::span<PyObject*> arg) {
    // Declared first so that an export is given back last, once the lock is
    // held again.
    ReadSource source;
    if (!source.convert(arg[0], SourceKinds::buffer_file_or_path)) return nullptr;
    std::optional<std::vector<std::string>> names;
    if (arg[1] != nullptr && arg[1] != Py_None) {
        PyResult<std::vector<std::string>> converted = convert_table_names(arg[1]);
        if (!converted) return nullptr;
        names = std::move(*converted);
    }
    const PyResult<unsigned> threads = convert_threads(arg[2]);
    if (!threads) return nullptr;
    InterruptCheck interrupts;
    ThreadOptions options = thread_options(*threads);
    options.stop = interrupts.stop();
    // A file object's reads take the lock back for each block.
    Result<Matrix> matrix = without_gil([&] { return read_store(source, names, options); });
    if (interrupts.restore()) return nullptr;
    if (!matrix) return source.raise_error(std::move(matrix).error());

    const Py_ssize_t zones = matrix->zone_count();
    PyRef banner(text_object(matrix->banner()));
    if (!banner) return nullptr;
    PyRef run_id(text_object(matrix->run_id()));
    if (!run_id) return nullptr;
    PyRef tables = new_table_info_list(matrix->tables());
    if (!tables) return nullptr;
    const std::array<Py_ssize_t, 3> shape = {matrix->table_count(), zones, zones};
    PyRef stack(stack_array_owning(std::move(*matrix).release_values(), shape));
    if (!stack) return nullptr;
    return Py_BuildValue("(nOOOO)", zones, banner.get(), run_id.get(), tables.get(), stack.get());
}

constinit Binder read_header_binder{kStackName, "read_header", {"source"}, 1};

// The header of a source `read` takes, without a row read or any value
// storage. Five records of at most kMaxHeaderRecordLength bytes each are all
// it can look at, so a writable buffer is copied only that far.
PyObject* stack_read_header(std::span<PyObject*> arg) {
    ReadSource source;
    if (!source.convert(arg[0], SourceKinds::buffer_file_or_path, "source", std::size_t{5} * kMaxHeaderRecordLength))
        return nullptr;
    Result<HeaderRead> read = without_gil([&]() -> Result<HeaderRead> {
        TESSERA_ASSIGN(ByteSource input, source.open());
        return read_header(input);
    });
    if (!read) return source.raise_error(std::move(read).error());
    return new_schema_result(read->header).release();
}

// ---- writing ----------------------------------------------------------------

// The arrays a write reads: their exports, and aligned copies of those whose
// memory is not aligned for doubles (an array made over bytes at an odd
// offset): the encoder reads values through `const double*`, which such
// memory does not allow.
struct HeldArrays {
    std::vector<HeldBuffer> exports;
    std::vector<std::unique_ptr<double[]>> copies;
};

// Exports `obj` and checks it is native float64 of the `expected` shape; on
// success returns its first value (in `held`'s keeping), else nullptr with
// ValueError set.
const double* hold_array(PyObject* obj, Py_ssize_t index, std::span<const Py_ssize_t> expected, HeldArrays& held) {
    HeldBuffer buffer;
    if (!buffer.acquire(obj)) return nullptr;
    const Py_buffer& view = buffer.view();
    const std::span<const Py_ssize_t> got = shape_of(view);
    if (!is_native_float64(view) || !std::ranges::equal(got, expected)) {
        PyErr_Format(PyExc_ValueError, "arrays[%zd] must be a float64 C-contiguous array of shape %s (got %s of %s)",
                     index, shape_text(expected).c_str(), shape_text(got).c_str(),
                     view.format != nullptr ? view.format : "B");
        return nullptr;
    }
    const void* data = view.buf;
    held.exports.push_back(std::move(buffer));
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(double) == 0) return static_cast<const double*>(data);
    const auto count = static_cast<std::size_t>(view.len) / sizeof(double);
    auto copy = std::make_unique_for_overwrite<double[]>(std::max<std::size_t>(count, 1));
    if (count != 0) std::memcpy(copy.get(), data, count * sizeof(double));
    held.copies.push_back(std::move(copy));
    return held.copies.back().get();
}

// The first row of every table: one 3-D stack, or a sequence of one 2-D
// array per table. The exports stay in `held` until the caller drops it.
std::optional<std::vector<const double*>> table_planes(PyObject* arrays, std::size_t table_count,
                                                       std::uint16_t zone_count, HeldArrays& held) {
    const auto tables = static_cast<Py_ssize_t>(table_count);
    const std::size_t plane = static_cast<std::size_t>(zone_count) * zone_count;
    std::vector<const double*> planes;
    planes.reserve(table_count);
    if (PyObject_CheckBuffer(arrays)) {
        const std::array<Py_ssize_t, 3> expected = {tables, zone_count, zone_count};
        const double* data = hold_array(arrays, 0, expected, held);
        if (data == nullptr) return std::nullopt;
        for (std::size_t t = 0; t < table_count; ++t) planes.push_back(data + t * plane);
        return planes;
    }
    PyRef sequence(PySequence_Fast(arrays, "arrays must be a float64 array or a sequence of them"));
    if (!sequence) return std::nullopt;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
    if (count != tables) {
        PyErr_Format(PyExc_ValueError, "arrays must hold one array per table: %zd expected, got %zd", tables, count);
        return std::nullopt;
    }
    held.exports.reserve(table_count);
    const std::array<Py_ssize_t, 2> expected = {zone_count, zone_count};
    for (Py_ssize_t i = 0; i < count; ++i) {
        const double* data = hold_array(PySequence_Fast_GET_ITEM(sequence.get(), i), i, expected, held);
        if (data == nullptr) return std::nullopt;
        planes.push_back(data);
    }
    return planes;
}

constinit Binder write_binder{
    kStackName, "write", {"target", "zone_count", "tables", "arrays", "banner", "run_id", "threads"}, 4};

PyObject* stack_write(std::span<PyObject*> arg) {
    std::optional<std::string> path;
    if (arg[0] != Py_None) {
        PyResult<std::string> converted = convert_path(arg[0], "target");
        if (!converted) return nullptr;
        path = std::move(*converted);
    }
    PyResult<Schema> schema = convert_schema(arg[1], arg[2], arg[4], arg[5]);
    if (!schema) return nullptr;
    const std::uint16_t zone_count = schema->zone_count;
    const std::size_t table_count = schema->tables.size();
    Result<Header> header = build_header(std::move(*schema));
    if (!header) return raise_core_error(std::move(header).error());

    // Declared before the planes so that the exports are given back last,
    // after the lock is taken again.
    HeldArrays held;
    const std::optional<std::vector<const double*>> planes = table_planes(arg[3], table_count, zone_count, held);
    if (!planes) return nullptr;
    const PyResult<unsigned> threads = convert_threads(arg[6]);
    if (!threads) return nullptr;
    std::vector<TableRows> rows;
    rows.reserve(planes->size());
    for (const double* plane : *planes) rows.push_back({plane, zone_count});
    InterruptCheck interrupts;
    ThreadOptions options = thread_options(*threads);
    options.stop = interrupts.stop();

    if (path) {
        const Result<void> written = without_gil([&] { return write_rows(*path, *header, rows, options); });
        if (interrupts.restore()) return nullptr;
        if (!written) return raise_core_error(written.error());
        Py_RETURN_NONE;
    }
    ByteBuffer image;
    const Result<void> written = without_gil([&] { return write_rows(image, *header, rows, options); });
    if (interrupts.restore()) return nullptr;
    if (!written) return raise_core_error(written.error());
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(image.data()),
                                     static_cast<Py_ssize_t>(image.size()));
}

// ---- table descriptions -----------------------------------------------------

constinit Binder table_infos_binder{kStackName, "table_infos", {"tables"}, 1};

// TableInfo objects numbered 1..k for (name, type_code) pairs or TableDefs,
// whose forms are converted but whose names are not validated: a header read
// from a file may hold names that a new header may not.
PyObject* stack_table_infos(std::span<PyObject*> arg) {
    PyResult<std::vector<TableSpec>> tables = convert_tables(arg[0]);
    if (!tables) return nullptr;
    if (tables->size() > kMaxTableCount) {
        PyErr_Format(PyExc_ValueError, "a matrix holds at most %zu tables (got %zu)", kMaxTableCount, tables->size());
        return nullptr;
    }
    std::vector<TableDef> defs;
    defs.reserve(tables->size());
    for (std::size_t i = 0; i < tables->size(); ++i) {
        defs.push_back(
            TableDef{std::move((*tables)[i].name), (*tables)[i].type_code, static_cast<std::uint8_t>(i + 1)});
    }
    return new_table_info_list(defs).release();
}

// ---- the class ----------------------------------------------------------------

constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

PyMethodDef stack_methods[] = {
    {"read", fastcall<static_method<read_binder, stack_read>>(), kStatic,
     "read(source, table_names=None, threads=1, /)\n--\n\n"
     "Read a matrix file (a path, a readable binary file object read in blocks, or a buffer: read\n"
     "in place when read-only, else copied first) into\n"
     "one new float64 array of shape (tables, zones, zones), on up to `threads` threads.\n"
     "Returns (zone_count, banner, run_id, tables, stack)."},
    {"read_header", fastcall<static_method<read_header_binder, stack_read_header>>(), kStatic,
     "read_header(source, /)\n--\n\n"
     "The header (a SchemaResult) of what read reads, without reading a row; a read-only\n"
     "buffer is read in place, a file object from where it stands."},
    {"write", fastcall<static_method<write_binder, stack_write>>(), kStatic,
     "write(target, zone_count, tables, arrays, banner=None, run_id=None, threads=1, /)\n--\n\n"
     "Write a matrix file from a float64 C-contiguous stack or one such 2-D array per table,\n"
     "read in place, on up to `threads` threads; to the path `target`, or returned as bytes\n"
     "when `target` is None."},
    {"table_infos", fastcall<static_method<table_infos_binder, stack_table_infos>>(), kStatic,
     "table_infos(tables, /)\n--\n\nTableInfo objects numbered 1..k for (name, type_code) pairs."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot stack_slots[] = {
    {Py_tp_methods, stack_methods},
    {0, nullptr},
};

// No instance is ever made: the object is as small as an object can be.
PyType_Spec stack_description = {
    "tessera._tessera._Stack", sizeof(PyObject), 0, kPrivateClassFlags, stack_slots,
};

OnceCell stack_cell;

}  // namespace

PyObject* stack_class() {
    return stack_cell.get([]() -> PyObject* { return create_class(stack_description); });
}

}  // namespace tessera::py
