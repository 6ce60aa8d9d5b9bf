// The private functions behind the package's Matrix, which keeps its values in
// one NumPy array instead of a _MatrixCore, so that no path moving data needs
// a copy:
//
//   _read_stack(source, table_names=None)
//       -> (zone_count, banner, run_id, tables, stack)
//   _write_stack(target, zone_count, tables, arrays, banner=None, run_id=None)
//       -> None (target a path) or bytes (target None)
//   _table_infos(tables) -> list[TableInfo]
//
// Lifetime rules. A read decodes into the core's zero-filled store, and the
// store is then handed to NumPy as it is: the array's base object owns it and
// frees it with the allocator that made it, so the array and every view of
// it keep the values alive, whatever happens to the Matrix. A write takes a
// buffer export of every array before it releases the interpreter lock and
// gives them back only after taking it again: an export holds a reference to
// the array, and NumPy refuses to resize or free the memory of an array that
// is exported, so the rows read while the lock is released cannot vanish.
// The values themselves may still change under a concurrent writer thread,
// as with NumPy's own file writers; the package documents that.
#include "direct_io.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "binder.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "gil.hpp"
#include "reader.hpp"
#include "schema.hpp"
#include "sink.hpp"
#include "writer.hpp"

namespace tessera::py {
namespace {

constexpr const char* kModuleScope = "_tessera";

PyObject* text_object(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// ---- reading ----------------------------------------------------------------

// A path, or the content of an immutable bytes object held by the caller's
// argument for the whole call.
using ReadSource = std::variant<std::string, std::span<const std::uint8_t>>;

// The one call into the core's reader, made with the interpreter lock
// released.
Result<Matrix> read_store(const ReadSource& source, const std::optional<std::vector<std::string>>& names) {
    if (const auto* path = std::get_if<std::string>(&source)) {
        return names ? read_matrix_tables(*path, *names) : read_matrix(*path);
    }
    const auto bytes = std::get<std::span<const std::uint8_t>>(source);
    return names ? read_matrix_tables(bytes, *names) : read_matrix(bytes);
}

constinit Binder read_stack_binder{kModuleScope, "_read_stack", {"source", "table_names"}, 1};

PyObject* read_stack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 2> arg{};
        if (!read_stack_binder.bind(args, nargs, kwnames, arg)) return nullptr;
        ReadSource source;
        if (PyBytes_Check(arg[0])) {
            // bytes cannot change, and the argument keeps the object alive.
            source = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(arg[0])),
                                                   static_cast<std::size_t>(PyBytes_GET_SIZE(arg[0])));
        } else {
            PyResult<std::string> path = convert_path(arg[0], "source");
            if (!path) return nullptr;
            source = std::move(*path);
        }
        std::optional<std::vector<std::string>> names;
        if (arg[1] != nullptr && arg[1] != Py_None) {
            PyResult<std::vector<std::string>> converted = convert_table_names(arg[1]);
            if (!converted) return nullptr;
            names = std::move(*converted);
        }
        Result<Matrix> matrix = [&] {
            ReleaseGil released;
            return read_store(source, names);
        }();
        if (!matrix) return raise_core_error(std::move(matrix).error());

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
    });
}

// ---- writing ----------------------------------------------------------------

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

    // Exports `obj` as a C-contiguous buffer; false with an exception set.
    bool acquire(PyObject* obj) {
        if (PyObject_GetBuffer(obj, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
        held_ = true;
        return true;
    }
    const Py_buffer& view() const noexcept { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// Native float64 in the buffer protocol's struct notation.
bool is_native_double(const Py_buffer& view) {
    if (view.itemsize != static_cast<Py_ssize_t>(sizeof(double)) || view.format == nullptr) return false;
    const std::string_view format(view.format);
#if PY_BIG_ENDIAN
    constexpr std::string_view kExplicit = ">d";
#else
    constexpr std::string_view kExplicit = "<d";
#endif
    return format == "d" || format == "@d" || format == "=d" || format == kExplicit;
}

// "(a, b, c)" for a shape.
std::string shape_text(std::span<const Py_ssize_t> shape) {
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i != 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    text += ")";
    return text;
}

// Exports `obj` and checks it is native float64 of the `expected` shape; on
// success the export is appended to `held`, else false with ValueError set.
bool hold_array(PyObject* obj, Py_ssize_t index, std::span<const Py_ssize_t> expected, std::vector<HeldBuffer>& held) {
    HeldBuffer buffer;
    if (!buffer.acquire(obj)) return false;
    const Py_buffer& view = buffer.view();
    bool fits = is_native_double(view) && view.shape != nullptr && view.ndim == static_cast<int>(expected.size());
    for (std::size_t i = 0; fits && i < expected.size(); ++i) fits = view.shape[i] == expected[i];
    if (!fits) {
        const std::span<const Py_ssize_t> got(view.shape, view.shape != nullptr ? static_cast<std::size_t>(view.ndim) : 0);
        PyErr_Format(PyExc_ValueError, "arrays[%zd] must be a float64 C-contiguous array of shape %s (got %s of %s)",
                     index, shape_text(expected).c_str(), shape_text(got).c_str(),
                     view.format != nullptr ? view.format : "B");
        return false;
    }
    held.push_back(std::move(buffer));
    return true;
}

// The first row of every table: one 3-D stack, or a sequence of one 2-D
// array per table. The exports stay in `held` until the caller drops it.
std::optional<std::vector<const double*>> table_planes(PyObject* arrays, std::size_t table_count,
                                                       std::uint16_t zone_count, std::vector<HeldBuffer>& held) {
    const auto tables = static_cast<Py_ssize_t>(table_count);
    const std::size_t plane = static_cast<std::size_t>(zone_count) * zone_count;
    std::vector<const double*> planes;
    planes.reserve(table_count);
    if (PyObject_CheckBuffer(arrays)) {
        const std::array<Py_ssize_t, 3> expected = {tables, zone_count, zone_count};
        if (!hold_array(arrays, 0, expected, held)) return std::nullopt;
        const auto* data = static_cast<const double*>(held.back().view().buf);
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
    held.reserve(table_count);
    const std::array<Py_ssize_t, 2> expected = {zone_count, zone_count};
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!hold_array(PySequence_Fast_GET_ITEM(sequence.get(), i), i, expected, held)) return std::nullopt;
        planes.push_back(static_cast<const double*>(held.back().view().buf));
    }
    return planes;
}

// The one pass of the core's writer over the tables: rows in file order,
// each read in place from its table. The header has passed check_writable.
Result<void> stream_rows(Sink sink, Header header, std::span<const double* const> planes) {
    const std::size_t zones = header.zone_count;
    TESSERA_ASSIGN(MatrixWriter writer, MatrixWriter::open(std::move(sink), std::move(header)));
    for (std::size_t o = 0; o < zones; ++o) {
        for (std::size_t t = 0; t < planes.size(); ++t) {
            const std::span<const double> row(planes[t] + o * zones, zones);
            TESSERA_TRY(writer.write_row(static_cast<std::uint16_t>(o + 1), static_cast<std::uint8_t>(t + 1), row));
        }
    }
    TESSERA_ASSIGN(Sink done, std::move(writer).finish());
    done.close();
    return {};
}

Result<void> write_to_path(const std::string& path, Header header, std::span<const double* const> planes) {
    // Checked before the file is opened: opening truncates, and a header that
    // cannot be written must leave what the path holds.
    TESSERA_TRY(check_writable(header));
    TESSERA_ASSIGN(Sink sink, Sink::open_file(path));
    return stream_rows(std::move(sink), std::move(header), planes);
}

Result<void> write_to_memory(ByteBuffer& image, Header header, std::span<const double* const> planes) {
    // The image grows with the matrix; running out of memory is a property
    // of the data, reported like a store that cannot be allocated.
    try {
        return stream_rows(Sink::to_buffer(image), std::move(header), planes);
    } catch (const std::bad_alloc&) {
        return std::unexpected(Error::allocation_failure());
    }
}

constinit Binder write_stack_binder{
    kModuleScope, "_write_stack", {"target", "zone_count", "tables", "arrays", "banner", "run_id"}, 4};

PyObject* write_stack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 6> arg{};
        if (!write_stack_binder.bind(args, nargs, kwnames, arg)) return nullptr;
        std::optional<std::string> path;
        if (arg[0] != Py_None) {
            PyResult<std::string> converted = convert_path(arg[0], "target");
            if (!converted) return nullptr;
            path = std::move(*converted);
        }
        PyResult<std::uint16_t> zone_count = convert_zone_count(arg[1]);
        if (!zone_count) return nullptr;
        PyResult<std::optional<std::string>> banner = convert_optional_text(arg[4], "banner");
        if (!banner) return nullptr;
        PyResult<std::optional<std::string>> run_id = convert_optional_text(arg[5], "run_id");
        if (!run_id) return nullptr;
        PyResult<std::vector<TableSpec>> tables = convert_tables(arg[2]);
        if (!tables) return nullptr;
        const std::size_t table_count = tables->size();
        Result<Header> header =
            build_header(Schema{*zone_count, std::move(*tables), std::move(*banner), std::move(*run_id)});
        if (!header) return raise_core_error(std::move(header).error());

        // Declared before the planes so that the exports are given back last,
        // after the lock is taken again.
        std::vector<HeldBuffer> held;
        const std::optional<std::vector<const double*>> planes =
            table_planes(arg[3], table_count, *zone_count, held);
        if (!planes) return nullptr;

        if (path) {
            Result<void> written;
            {
                ReleaseGil released;
                written = write_to_path(*path, std::move(*header), *planes);
            }
            if (!written) return raise_core_error(std::move(written).error());
            Py_RETURN_NONE;
        }
        ByteBuffer image;
        Result<void> written;
        {
            ReleaseGil released;
            written = write_to_memory(image, std::move(*header), *planes);
        }
        if (!written) return raise_core_error(std::move(written).error());
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(image.data()),
                                         static_cast<Py_ssize_t>(image.size()));
    });
}

// ---- table descriptions -----------------------------------------------------

constinit Binder table_infos_binder{kModuleScope, "_table_infos", {"tables"}, 1};

// TableInfo objects numbered 1..k for (name, type_code) pairs or TableDefs,
// whose forms are converted but whose names are not validated: a header read
// from a file may hold names that a new header may not.
PyObject* table_infos(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 1> arg{};
        if (!table_infos_binder.bind(args, nargs, kwnames, arg)) return nullptr;
        PyResult<std::vector<TableSpec>> tables = convert_tables(arg[0]);
        if (!tables) return nullptr;
        if (tables->size() > 255) {
            PyErr_Format(PyExc_ValueError, "a matrix holds at most 255 tables (got %zu)", tables->size());
            return nullptr;
        }
        std::vector<TableDef> defs;
        defs.reserve(tables->size());
        for (std::size_t i = 0; i < tables->size(); ++i) {
            defs.push_back(TableDef{std::move((*tables)[i].name), (*tables)[i].type_code,
                                    static_cast<std::uint8_t>(i + 1)});
        }
        return new_table_info_list(defs).release();
    });
}

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef direct_io_functions[] = {
    {"_read_stack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_stack)), kFastcall,
     "_read_stack(source, table_names=None, /)\n--\n\n"
     "Read a matrix file (path or bytes) into one new float64 array of shape (tables, zones, zones).\n"
     "Returns (zone_count, banner, run_id, tables, stack)."},
    {"_write_stack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write_stack)), kFastcall,
     "_write_stack(target, zone_count, tables, arrays, banner=None, run_id=None, /)\n--\n\n"
     "Write a matrix file from a float64 C-contiguous stack or one such 2-D array per table,\n"
     "read in place; to the path `target`, or returned as bytes when `target` is None."},
    {"_table_infos", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(table_infos)), kFastcall,
     "_table_infos(tables, /)\n--\n\nTableInfo objects numbered 1..k for (name, type_code) pairs."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_direct_io_functions(PyObject* module) { return PyModule_AddFunctions(module, direct_io_functions) == 0; }

}  // namespace tessera::py
