// Streaming rows: the private classes _RowReader and _RowWriter, through which
// a matrix of any size passes in memory proportional to tables x zones.
//
// _RowReader owns an OriginReader (with the file it opened, an export or copy
// of the buffer it reads, or a reference to the file object it reads) and one batch buffer of
// origins x tables x zones doubles. It decodes a batch of origins per call
// with the interpreter lock released, on as many threads as it was given
// (started and joined within the call), and exports the buffer through the
// buffer protocol: a view holds a reference to the reader, and the buffer is
// allocated once and never moved, so no view can outlive it. Its values change
// with each batch; that reuse is the point, and the package documents it.
//
// A defect stops the batch at the last complete origin before it: the good
// origins are handed out first and the error, identical to the one a whole
// read reports, is raised by the next call.
//
// _RowWriter owns an OriginWriter over a file or an in-memory buffer and a
// scratch block into which each call's origins are copied (by their strides)
// before the lock is released, so the encoder never reads a Python object.
// A call of several origins is encoded on its threads, written in order.
//
// While the lock is free another thread could call the same object; a busy
// flag refuses that at once with RuntimeError "Already borrowed", as the
// matrix class does, instead of waiting with the lock held.
//
// Both classes are immutable. _RowReader may keep a caller's file object,
// which may in turn refer to the reader (an attribute of it, a closure), so
// it takes part in garbage collection: such a cycle is found and broken by
// closing the reader.
#include "streaming.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binder.hpp"
#include "buffer_input.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "gil.hpp"
#include "once.hpp"
#include "parallel.hpp"
#include "private_class.hpp"
#include "read_source.hpp"
#include "reader.hpp"
#include "schema.hpp"
#include "sink.hpp"
#include "source.hpp"
#include "writer.hpp"

namespace tessera::py {
namespace {

// A batch holds at most this many bytes of rows (but always one origin): long
// enough with the lock released to pay for taking it back, small enough to
// stay in the caches of whoever reads the rows next. With threads, up to
// kMaxBatchShares times as many: a call then also pays for starting them.
constexpr std::size_t kBatchBytes = std::size_t{4} << 20;
constexpr std::size_t kMaxBatchShares = 4;
constexpr std::size_t kMaxBatchOrigins = 256;

PyObject* raise_closed(const char* what) {
    PyErr_Format(PyExc_ValueError, "I/O operation on a closed %s", what);
    return nullptr;
}

// ---- _RowReader ---------------------------------------------------------------

// The members are destroyed in the reverse of their order here, and for the
// first two that order matters: the reader goes before the source it reads
// from, since its ByteSource points into the source's buffer or calls the
// source's file object. The batch rows need no place of their own: a view of
// them holds the object, so none outlives them.
struct ReaderState {
    ReadSource source;                   // the path, buffer or file object read from
    std::optional<OriginReader> reader;  // empty once closed
    unsigned threads = 1;
    Header selected;                     // the selected tables in file order, numbered 1..k
    std::vector<std::uint8_t> indexes;   // file index of each selected table
    std::size_t row_values = 0;          // values of one origin: k x zones
    std::size_t batch = 0;               // origins per batch
    std::unique_ptr<double[]> rows;      // batch x row_values, made on first use, exported, never reallocated
    std::array<Py_ssize_t, 3> shape{};
    std::array<Py_ssize_t, 3> strides{};
    std::atomic<bool> busy{false};
};

struct RowReaderObject {
    using State = ReaderState;
    static constexpr const char* kName = "_RowReader";
    static inline OnceCell cell;

    PyObject_HEAD
    ReaderState state;
};

ReaderState& reader_state(PyObject* self) { return as_object<RowReaderObject>(self)->state; }

// The 1-based file indexes of an `indexes` argument: a sequence of ints
// 1..kMaxTableCount.
PyResult<std::vector<std::uint8_t>> convert_indexes(PyObject* obj) {
    PyRef items(PySequence_Fast(obj, "indexes must be a sequence of 1-based table indexes"));
    if (!items) return raised();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, "indexes must name at least one table");
        return raised();
    }
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        const long value = PyLong_Check(item) ? PyLong_AsLong(item) : -1;
        if (value == -1 && PyErr_Occurred()) return raised();
        if (!PyLong_Check(item) || value < 1 || value > static_cast<long>(kMaxTableCount)) {
            PyErr_Format(PyExc_ValueError, "indexes must be 1-based table indexes (ints 1..%zu)", kMaxTableCount);
            return raised();
        }
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

// Picks the tables of the header that the reader hands out: named ones (the
// whole read's rules and errors), given indexes (reaching tables whose names
// repeat), or all. The selected tables keep file order.
Result<void> select_for_reader(ReaderState& state, const std::optional<std::vector<std::string>>& names,
                               const std::optional<std::vector<std::uint8_t>>& indexes) {
    const Header& file = state.reader->header();
    const std::uint8_t table_count = file.table_count();
    std::array<bool, 256> chosen{};
    if (names) {
        TESSERA_ASSIGN(const std::vector<std::uint8_t> picked, select_tables(file.tables, *names));
        for (const std::uint8_t index : picked) chosen[index] = true;
    } else if (indexes) {
        for (const std::uint8_t index : *indexes) {
            if (index < 1 || index > table_count)
                return std::unexpected(Error::table_index_out_of_range(index, table_count));
            chosen[index] = true;
        }
    } else {
        for (const TableDef& table : file.tables) chosen[table.index] = true;
    }
    state.selected.banner = file.banner;
    state.selected.run_id = file.run_id;
    state.selected.zone_count = file.zone_count;
    for (const TableDef& table : file.tables) {
        if (!chosen[table.index]) continue;
        state.indexes.push_back(table.index);
        state.selected.tables.push_back(
            TableDef{table.name, table.type_code, static_cast<std::uint8_t>(state.indexes.size())});
    }
    state.reader->keep_tables(chosen);
    return {};
}

void size_batch(ReaderState& state) {
    const std::size_t zones = state.selected.zone_count;
    state.row_values = state.indexes.size() * zones;
    const std::size_t row_bytes = state.row_values * sizeof(double);
    const std::size_t bytes = kBatchBytes * std::clamp<std::size_t>(state.threads, 1, kMaxBatchShares);
    const std::size_t fit = row_bytes == 0 ? 1 : bytes / row_bytes;
    state.batch = std::clamp<std::size_t>(fit, 1, std::min<std::size_t>(kMaxBatchOrigins, std::max<std::size_t>(zones, 1)));
    state.shape = {static_cast<Py_ssize_t>(state.batch), static_cast<Py_ssize_t>(state.indexes.size()),
                   static_cast<Py_ssize_t>(zones)};
    state.strides = {static_cast<Py_ssize_t>(row_bytes), static_cast<Py_ssize_t>(zones * sizeof(double)),
                     static_cast<Py_ssize_t>(sizeof(double))};
}

// The batch buffer, made on first use (a reader that only frames, or decodes
// into its caller's array, never needs it) and kept until the reader goes.
double* batch_rows(ReaderState& state) {
    if (!state.rows) state.rows = std::make_unique<double[]>(state.batch * state.row_values);
    return state.rows.get();
}

constinit Binder reader_new_binder{RowReaderObject::kName, "__new__", {"source", "tables", "indexes", "threads"}, 1};

PyObject* row_reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 4> arg{};
        if (!reader_new_binder.bind(args, kwargs, arg)) return nullptr;
        const PyResult<unsigned> threads = convert_threads(arg[3]);
        if (!threads) return nullptr;
        std::optional<std::vector<std::string>> names;
        std::optional<std::vector<std::uint8_t>> indexes;
        if (arg[1] != nullptr && arg[1] != Py_None) {
            if (arg[2] != nullptr && arg[2] != Py_None) {
                PyErr_SetString(PyExc_TypeError, "give tables or indexes, not both");
                return nullptr;
            }
            PyResult<std::vector<std::string>> converted = convert_table_names(arg[1], "tables");
            if (!converted) return nullptr;
            names = std::move(*converted);
        } else if (arg[2] != nullptr && arg[2] != Py_None) {
            PyResult<std::vector<std::uint8_t>> converted = convert_indexes(arg[2]);
            if (!converted) return nullptr;
            indexes = std::move(*converted);
        }

        PyRef self = new_instance<RowReaderObject>(type);
        if (!self) return nullptr;
        ReaderState& state = reader_state(self.get());
        state.threads = *threads;
        if (!state.source.convert(arg[0], SourceKinds::buffer_file_or_path)) return nullptr;
        // A file object's reads come back for the lock through EnsureGil;
        // everything else here is plain C++.
        Result<void> opened = without_gil([&]() -> Result<void> {
            TESSERA_ASSIGN(ByteSource input, state.source.open());
            TESSERA_ASSIGN(state.reader, OriginReader::open(std::move(input)));
            return select_for_reader(state, names, indexes);
        });
        if (!opened) return state.source.raise_error(std::move(opened).error());
        size_batch(state);
        return self.release();
    });
}

// The objects the state holds: the file object read from, and the exporter
// of a buffer read in place.
int row_reader_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    const ReadSource& source = reader_state(self).source;
    Py_VISIT(source.file_object());
    Py_VISIT(source.exporter());
    return 0;
}

// Breaks a cycle through the file object by closing the reader, as close()
// does. Only the collector calls this, on an object nothing else can reach,
// so no call of the reader is running.
int row_reader_clear(PyObject* self) {
    ReaderState& state = reader_state(self);
    state.reader.reset();
    state.source.reset();
    return 0;
}

constinit Binder next_batch_binder{RowReaderObject::kName, "next_batch", {"limit", "out"}, 0};

PyObject* row_reader_next_batch(ReaderState& state, std::span<PyObject*> arg) {
    std::size_t limit = state.batch;
    if (arg[0] != nullptr && arg[0] != Py_None) {
        const Py_ssize_t asked = PyNumber_AsSsize_t(arg[0], PyExc_OverflowError);
        if (asked == -1 && PyErr_Occurred()) return nullptr;
        if (asked < 1) {
            PyErr_Format(PyExc_ValueError, "limit must be at least 1 (got %zd)", asked);
            return nullptr;
        }
        limit = std::min(limit, static_cast<std::size_t>(asked));
    }
    if (!state.reader) return raise_closed("reader");
    // `out`: a writable C-contiguous float64 array of at least `limit`
    // origins, decoded into directly instead of the batch buffer. The
    // export keeps it from being resized or freed while the lock is free.
    HeldBuffer out;
    std::span<double> rows;
    if (arg[1] != nullptr && arg[1] != Py_None) {
        if (!out.acquire(arg[1], PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) return nullptr;
        if (!is_native_float64(out.view())) {
            PyErr_SetString(PyExc_TypeError, "out must be a float64 array");
            return nullptr;
        }
        const auto origins = static_cast<std::size_t>(out.view().len) / (state.row_values * sizeof(double));
        if (origins == 0) {
            PyErr_SetString(PyExc_ValueError, "out must hold at least one origin's rows");
            return nullptr;
        }
        if (arg[0] == nullptr || arg[0] == Py_None) limit = origins;
        limit = std::min(limit, origins);
        rows = {static_cast<double*>(out.view().buf), origins * state.row_values};
    } else {
        rows = {batch_rows(state), state.batch * state.row_values};
    }
    // A file holds no more origins than its zone count, so a larger limit
    // asks for nothing more, and the count given to the core is exact.
    limit = std::min<std::size_t>(limit, state.selected.zone_count);
    OriginReader& reader = *state.reader;
    const std::uint32_t first = reader.next_origin();
    ThreadOptions options;
    options.threads = state.threads;
    // Good origins go out first; a defect after them comes with the next call.
    const Result<std::uint32_t> count =
        without_gil([&] { return reader.read(static_cast<std::uint32_t>(limit), rows, options); });
    if (!count) return state.source.raise_error(count.error());
    return Py_BuildValue("(In)", static_cast<unsigned>(first), static_cast<Py_ssize_t>(*count));
}

constinit Binder origin_offsets_binder{RowReaderObject::kName, "origin_offsets", {}, 0};

// One framing pass over the rest of the data, decoding nothing: the offset of
// each origin's first record, then the offset where the data ends. Framing and
// order defects raise as in a whole read; payload defects go unnoticed.
PyObject* row_reader_origin_offsets(ReaderState& state, std::span<PyObject*>) {
    if (!state.reader) return raise_closed("reader");
    if (state.reader->started()) {
        PyErr_SetString(PyExc_ValueError, "origin offsets need a reader that has not started");
        return nullptr;
    }
    Result<std::vector<std::uint64_t>> framed = without_gil([&] { return state.reader->origin_starts(); });
    if (!framed) return state.source.raise_error(std::move(framed).error());
    const std::vector<std::uint64_t>& offsets = *framed;
    PyRef list(PyList_New(static_cast<Py_ssize_t>(offsets.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        PyObject* value = PyLong_FromUnsignedLongLong(offsets[i]);
        if (value == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);
    }
    return list.release();
}

constinit Binder resume_at_binder{RowReaderObject::kName, "resume_at", {"origin", "offset"}, 2};

PyObject* row_reader_resume_at(ReaderState& state, std::span<PyObject*> arg) {
    PyResult<std::uint16_t> origin = convert_zone_count(arg[0], "origin");
    if (!origin) return nullptr;
    const unsigned long long offset = PyLong_AsUnsignedLongLong(arg[1]);
    if (offset == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    if (!state.reader) return raise_closed("reader");
    if (*origin < 1 || *origin > state.selected.zone_count) {
        PyErr_Format(PyExc_ValueError, "origin must be within 1..=%u (got %u)",
                     static_cast<unsigned>(state.selected.zone_count), static_cast<unsigned>(*origin));
        return nullptr;
    }
    state.reader->resume_at(*origin, offset);
    Py_RETURN_NONE;
}

constinit Binder reader_header_binder{RowReaderObject::kName, "header", {}, 0};

PyObject* row_reader_header(ReaderState& state, std::span<PyObject*>) {
    return new_schema_result(state.selected).release();
}

constinit Binder reader_file_header_binder{RowReaderObject::kName, "file_header", {}, 0};

// Every table of the file, whatever the reader selected.
PyObject* row_reader_file_header(ReaderState& state, std::span<PyObject*>) {
    if (!state.reader) return raise_closed("reader");
    return new_schema_result(state.reader->header()).release();
}

constinit Binder reader_close_binder{RowReaderObject::kName, "close", {}, 0};

PyObject* row_reader_close(ReaderState& state, std::span<PyObject*>) {
    // The rows stay: views of them may still be alive.
    state.reader.reset();
    state.source.reset();
    Py_RETURN_NONE;
}

PyObject* row_reader_indexes(ReaderState& state) {
    PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(state.indexes.size())));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < state.indexes.size(); ++i) {
        PyObject* value = PyLong_FromLong(state.indexes[i]);
        if (value == nullptr) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), value);
    }
    return tuple.release();
}

PyObject* row_reader_batch(ReaderState& state) { return PyLong_FromSize_t(state.batch); }

PyObject* row_reader_data_start(ReaderState& state) {
    if (!state.reader) return raise_closed("reader");
    return PyLong_FromUnsignedLongLong(state.reader->data_start());
}

// A batch on another thread moves it on with the lock released, hence alone.
PyObject* row_reader_next_origin(ReaderState& state) {
    if (!state.reader) return raise_closed("reader");
    return PyLong_FromUnsignedLong(state.reader->next_origin());
}

// The batch buffer, read-only, shaped (batch, tables, zones) of float64.
int row_reader_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    view->obj = nullptr;
    return guard([&]() -> int {
        ReaderState& state = reader_state(self);
        if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
            PyErr_SetString(PyExc_BufferError, "the rows of a reader are read-only");
            return -1;
        }
        view->buf = batch_rows(state);
        view->obj = Py_NewRef(self);
        view->len = static_cast<Py_ssize_t>(state.batch * state.row_values * sizeof(double));
        view->readonly = 1;
        view->itemsize = sizeof(double);
        view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>("d") : nullptr;
        view->ndim = 3;
        view->shape = (flags & PyBUF_ND) == PyBUF_ND ? state.shape.data() : nullptr;
        view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? state.strides.data() : nullptr;
        view->suboffsets = nullptr;
        view->internal = nullptr;
        return 0;
    });
}

constexpr int kMethod = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef row_reader_methods[] = {
    {"next_batch", fastcall<method<RowReaderObject, next_batch_binder, row_reader_next_batch>>(), kMethod,
     "next_batch($self, limit=None, out=None)\n--\n\n"},
    {"origin_offsets", fastcall<method<RowReaderObject, origin_offsets_binder, row_reader_origin_offsets>>(),
     kMethod, "origin_offsets($self)\n--\n\n"},
    {"resume_at", fastcall<method<RowReaderObject, resume_at_binder, row_reader_resume_at>>(), kMethod,
     "resume_at($self, origin, offset)\n--\n\n"},
    {"header", fastcall<method<RowReaderObject, reader_header_binder, row_reader_header, Use::beside>>(), kMethod,
     "header($self)\n--\n\n"},
    {"file_header",
     fastcall<method<RowReaderObject, reader_file_header_binder, row_reader_file_header, Use::beside>>(), kMethod,
     "file_header($self)\n--\n\n"},
    {"close", fastcall<method<RowReaderObject, reader_close_binder, row_reader_close>>(), kMethod,
     "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef row_reader_getset[] = {
    property<RowReaderObject, row_reader_indexes>("indexes"),
    property<RowReaderObject, row_reader_batch>("batch"),
    property<RowReaderObject, row_reader_data_start>("data_start"),
    property<RowReaderObject, row_reader_next_origin, Use::alone>("next_origin"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot row_reader_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(row_reader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<RowReaderObject>)},
    {Py_tp_traverse, reinterpret_cast<void*>(row_reader_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(row_reader_clear)},
    {Py_tp_methods, row_reader_methods},
    {Py_tp_getset, row_reader_getset},
    {Py_bf_getbuffer, reinterpret_cast<void*>(row_reader_getbuffer)},
    {Py_tp_doc, const_cast<char*>("_RowReader(source, tables=None, indexes=None, threads=1)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec row_reader_description = {
    "tessera._tessera._RowReader", sizeof(RowReaderObject), 0, kPrivateClassFlags | Py_TPFLAGS_HAVE_GC,
    row_reader_slots,
};

// ---- _RowWriter ---------------------------------------------------------------

struct WriterState {
    ByteBuffer memory;                   // the output when there is no path; outlives the writer
    std::optional<OriginWriter> writer;  // empty once finished or closed
    bool to_memory = false;
    unsigned threads = 1;
    std::vector<double> scratch;  // the origins of the call in progress: origins x tables x zones
    std::atomic<bool> busy{false};
};

struct RowWriterObject {
    using State = WriterState;
    static constexpr const char* kName = "_RowWriter";
    static inline OnceCell cell;

    PyObject_HEAD
    WriterState state;
};

constinit Binder writer_new_binder{
    RowWriterObject::kName, "__new__", {"path", "zone_count", "tables", "banner", "run_id", "threads"}, 3};

PyObject* row_writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 6> arg{};
        if (!writer_new_binder.bind(args, kwargs, arg)) return nullptr;
        std::optional<std::string> path;
        if (arg[0] != Py_None) {
            PyResult<std::string> converted = convert_path(arg[0]);
            if (!converted) return nullptr;
            path = std::move(*converted);
        }
        PyResult<Schema> schema = convert_schema(arg[1], arg[2], arg[3], arg[4]);
        if (!schema) return nullptr;
        const PyResult<unsigned> threads = convert_threads(arg[5]);
        if (!threads) return nullptr;
        Result<Header> header = build_header(std::move(*schema));
        if (!header) return raise_core_error(std::move(header).error());

        PyRef self = new_instance<RowWriterObject>(type);
        if (!self) return nullptr;
        WriterState& state = as_object<RowWriterObject>(self.get())->state;
        state.to_memory = !path;
        state.threads = *threads;
        Result<void> opened = without_gil([&]() -> Result<void> {
            std::optional<Sink> sink;
            if (path) {
                TESSERA_ASSIGN(sink, Sink::open_file(*path));
            } else {
                sink = Sink::to_buffer(state.memory);
            }
            TESSERA_ASSIGN(state.writer, OriginWriter::open(std::move(*sink), std::move(*header)));
            return {};
        });
        if (!opened) return raise_core_error(std::move(opened).error());
        return self.release();
    });
}

// The rows of a write_rows call: one origin's, shaped (tables, zones), or
// several origins', shaped (origins, tables, zones), of float64 read through
// their strides. Returns the number of origins they hold and copies the
// first `most` of them (all the writer has room for) into `out`; nothing,
// with an exception set, when the buffer is something else. Copying only
// what can be written keeps a broadcast array of many origins (a view of
// one row) from being expanded in memory before the writer refuses the rest.
std::optional<std::size_t> copy_origins(PyObject* rows, std::size_t tables, std::size_t zones, std::size_t most,
                                        std::vector<double>& out) {
    HeldBuffer held;
    if (!held.acquire(rows, PyBUF_STRIDES | PyBUF_FORMAT)) return std::nullopt;
    const Py_buffer& view = held.view();
    if (!is_native_float64(view)) {
        PyErr_Format(PyExc_TypeError, "rows must hold float64 values (got format '%s')",
                     view.format != nullptr ? view.format : "B");
        return std::nullopt;
    }
    const int lead = view.ndim - 2;  // 1 with an origins axis
    if ((lead != 0 && lead != 1) || static_cast<std::size_t>(view.shape[lead]) != tables ||
        static_cast<std::size_t>(view.shape[lead + 1]) != zones) {
        PyErr_Format(PyExc_ValueError, "rows must have shape (%zu, %zu) or (origins, %zu, %zu) (got %s)", tables,
                     zones, tables, zones, shape_text(shape_of(view)).c_str());
        return std::nullopt;
    }
    const auto origins = lead == 0 ? std::size_t{1} : static_cast<std::size_t>(view.shape[0]);
    const std::size_t copied = std::min(origins, most);
    const Py_ssize_t origin_stride = lead == 0 ? 0 : view.strides[0];
    const Py_ssize_t table_stride = view.strides[lead];
    const Py_ssize_t value_stride = view.strides[lead + 1];
    out.resize(copied * tables * zones);
    const auto* base = static_cast<const char*>(view.buf);
    double* dst = out.data();
    for (std::size_t o = 0; o < copied; ++o) {
        for (std::size_t t = 0; t < tables; ++t, dst += zones) {
            const char* row =
                base + static_cast<Py_ssize_t>(o) * origin_stride + static_cast<Py_ssize_t>(t) * table_stride;
            if (value_stride == sizeof(double)) {
                std::memcpy(dst, row, zones * sizeof(double));
            } else {
                for (std::size_t d = 0; d < zones; ++d)
                    std::memcpy(dst + d, row + static_cast<Py_ssize_t>(d) * value_stride, sizeof(double));
            }
        }
    }
    return origins;
}

constinit Binder write_rows_binder{RowWriterObject::kName, "write_rows", {"rows"}, 1};

PyObject* row_writer_write_rows(WriterState& state, std::span<PyObject*> arg) {
    if (!state.writer) return raise_closed("writer");
    const Header& header = state.writer->header();
    const std::size_t tables = header.table_count();
    const std::size_t zones = header.zone_count;
    // The writer stands at an origin's first table (it writes whole origins).
    const std::size_t left = zones + 1 - std::min<std::size_t>(state.writer->next_origin(), zones + 1);
    const std::optional<std::size_t> origins = copy_origins(arg[0], tables, zones, left, state.scratch);
    if (!origins) return nullptr;
    if (*origins > std::numeric_limits<std::uint32_t>::max()) {
        PyErr_Format(PyExc_OverflowError, "rows hold %zu origins; one call takes at most %u", *origins,
                     static_cast<unsigned>(std::numeric_limits<std::uint32_t>::max()));
        return nullptr;
    }
    std::vector<TableRows> rows(tables);
    for (std::size_t t = 0; t < tables; ++t) rows[t] = {state.scratch.data() + t * zones, tables * zones};
    ThreadOptions options;
    options.threads = state.threads;
    // Origins beyond what is left are counted, not copied: the writer writes
    // what is left and then reports that it has finished.
    const auto count = static_cast<std::uint32_t>(*origins);
    const Result<void> written = without_gil([&] { return state.writer->write(rows, count, options); });
    if (!written) {
        // A failure may leave an origin half written: the output is
        // unusable, so the writer ends here.
        state.writer.reset();
        return raise_core_error(written.error());
    }
    Py_RETURN_NONE;
}

constinit Binder writer_finish_binder{RowWriterObject::kName, "finish", {}, 0};

// Checks that every origin was written and flushes. Returns the file image
// for an in-memory writer, None for a file (closed by then).
PyObject* row_writer_finish(WriterState& state, std::span<PyObject*>) {
    if (!state.writer) return raise_closed("writer");
    const Result<void> finished = without_gil([&]() -> Result<void> {
        OriginWriter writer = std::move(*state.writer);
        state.writer.reset();
        TESSERA_ASSIGN(Sink sink, std::move(writer).finish());
        sink.close();
        return {};
    });
    if (!finished) return raise_core_error(finished.error());
    if (!state.to_memory) Py_RETURN_NONE;
    ByteBuffer image = std::move(state.memory);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(image.data()),
                                     static_cast<Py_ssize_t>(image.size()));
}

constinit Binder writer_close_binder{RowWriterObject::kName, "close", {}, 0};

// Ends the writer without finishing: what was written stays incomplete.
PyObject* row_writer_close(WriterState& state, std::span<PyObject*>) {
    state.writer.reset();
    state.memory = ByteBuffer();
    Py_RETURN_NONE;
}

// Writes and finish on another thread change the writer with the lock
// released, hence these run alone.
PyObject* row_writer_next_origin(WriterState& state) {
    if (!state.writer) return raise_closed("writer");
    return PyLong_FromLong(state.writer->next_origin());
}

PyObject* row_writer_closed(WriterState& state) { return PyBool_FromLong(state.writer ? 0 : 1); }

PyMethodDef row_writer_methods[] = {
    {"write_rows", fastcall<method<RowWriterObject, write_rows_binder, row_writer_write_rows>>(), kMethod,
     "write_rows($self, rows)\n--\n\n"},
    {"finish", fastcall<method<RowWriterObject, writer_finish_binder, row_writer_finish>>(), kMethod,
     "finish($self)\n--\n\n"},
    {"close", fastcall<method<RowWriterObject, writer_close_binder, row_writer_close>>(), kMethod,
     "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef row_writer_getset[] = {
    property<RowWriterObject, row_writer_next_origin, Use::alone>("next_origin"),
    property<RowWriterObject, row_writer_closed, Use::alone>("closed"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot row_writer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(row_writer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<RowWriterObject>)},
    {Py_tp_methods, row_writer_methods},
    {Py_tp_getset, row_writer_getset},
    {Py_tp_doc,
     const_cast<char*>("_RowWriter(path, zone_count, tables, banner=None, run_id=None, threads=1)\n--\n\n")},
    {0, nullptr},
};

// It holds no Python object, so it needs no part in garbage collection.
PyType_Spec row_writer_description = {
    "tessera._tessera._RowWriter", sizeof(RowWriterObject), 0, kPrivateClassFlags, row_writer_slots,
};

}  // namespace

PyObject* row_reader_class() { return class_object<RowReaderObject>(row_reader_description); }
PyObject* row_writer_class() { return class_object<RowWriterObject>(row_writer_description); }

}  // namespace tessera::py
