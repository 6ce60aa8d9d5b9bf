// _MatrixCore: the Python class that owns one Matrix. Instances are made only
// by the class's static entry points (reading a file or a byte string,
// creating from a schema), so the class has no constructor and calling it
// refuses with "cannot create 'tessera._tessera._MatrixCore' instances".
//
// Every member runs the same stages: bind the arguments, check the receiver,
// take shared or exclusive access to the matrix, convert origin, destination
// and value, select the table, check zone ranges, then do the work. Access is
// taken before any argument is converted because a conversion can run Python
// code (__index__, __float__) that re-enters the same matrix.
//
// Reading and writing release the interpreter lock for the core work. Between
// releasing and re-taking it the code uses only C++ values: converted paths,
// private copies of byte strings, the Matrix itself (held under shared
// access, so no other thread may change it meanwhile).
#include "matrix_core.hpp"

#include <array>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binder.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "gil.hpp"
#include "header.hpp"
#include "once.hpp"
#include "read_source.hpp"
#include "reader.hpp"
#include "schema.hpp"
#include "source.hpp"
#include "writer.hpp"

namespace tessera::py {
namespace {

// The short class name that every binder and raise_wrong_receiver put into their messages; the
// dotted name the interpreter shows lives only in matrix_core_description.
constexpr const char* kClassName = "_MatrixCore";
// The TypeError text select_table raises for a selector that is neither a str with a UTF-8 form
// nor an integer within 0..=kMaxTableCount, such as a float, a negative int or a huge int.
constexpr const char* kTableSelectorMessage = "table must be a table name (str) or 1-based index (int)";

// Holds the class once matrix_core_type has made it; matrix_core_receiver only peeks at it, so
// checking a receiver never creates the class.
OnceCell matrix_core_cell;

// ---- arguments and ranges ---------------------------------------------------

// origin / destination: the zone-count conversion under the parameter's name.
std::optional<std::uint16_t> convert_zone(PyObject* obj, const char* parameter) {
    // Only the conversion to a zone count happens here; the range 1..=zone_count is checked later
    // against the matrix, by get/set or by zone_in_range. On failure the conversion's exception
    // stays pending and the caller returns nullptr.
    PyResult<std::uint16_t> zone = convert_zone_count(obj, parameter);
    if (!zone) return std::nullopt;
    return *zone;
}

// value of set: the interpreter's float conversion (float, int, __float__,
// __index__). An int too large for a double keeps the interpreter's
// OverflowError; a TypeError is renamed after the parameter.
std::optional<double> convert_value(PyObject* obj) {
    // PyFloat_AsDouble answers -1.0 both for a failure and for a real -1.0, so only a pending
    // exception marks failure: set(t, 1, 1, -1.0) stores -1.0.
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) {
        apply_naming_rule("value");
        return std::nullopt;
    }
    return value;
}

// Both zones are always reported, even when only one is out of range: with zone_count 5, origin 3
// and destination 9 give "within 1..=5 (got origin=3, destination=9)". Returns nullptr so callers
// can end with it.
PyObject* raise_zone_pair_range(const Matrix& matrix, std::uint16_t origin, std::uint16_t destination) {
    PyErr_Format(PyExc_ValueError, "origin and destination must be within 1..=%u (got origin=%u, destination=%u)",
                 static_cast<unsigned>(matrix.zone_count()), static_cast<unsigned>(origin),
                 static_cast<unsigned>(destination));
    return nullptr;
}

// Zones are 1-based, so 0 is never in range; with zone_count 5 the valid zones are 1 through 5.
bool zone_in_range(const Matrix& matrix, std::uint16_t zone) {
    return zone >= 1 && zone <= matrix.zone_count();
}

// ---- instance lifetime ------------------------------------------------------

void matrix_core_dealloc(PyObject* self) {
    // The type is read before tp_free because the instance's reference on its class must still be
    // dropped after the object's memory is gone.
    PyTypeObject* type = Py_TYPE(self);
    MatrixCoreObject* object = as_matrix_core_object(self);
    // The matrix and the access counter were built by placement new in the raw memory from
    // tp_alloc (see wrap_matrix), so the interpreter never destroys them; their destructors are
    // called by hand before the memory is freed.
    object->matrix.~Matrix();
    using Counter = std::atomic<std::int64_t>;
    object->access.~Counter();
    type->tp_free(self);
    Py_DECREF(type);
}

// ---- properties ----------------------------------------------------------

template <class Read>
PyObject* read_property(PyObject* self, const char* name, Read&& read) {
    // Shared by the four getters: receiver check, shared access, then the read; the lambda returns
    // a new reference, or nullptr with an exception set.
    return guard([&]() -> PyObject* {
        MatrixCoreObject* core = matrix_core_receiver(self, name);
        if (core == nullptr) return nullptr;
        // Fails, with an exception set, when the matrix is held exclusively, for instance by a set
        // whose conversion re-entered this object.
        SharedAccess access(core);
        if (!access) return nullptr;
        return read(core->matrix);
    });
}

PyObject* get_zone_count(PyObject* self, void*) {
    return read_property(self, "zone_count", [](const Matrix& m) { return PyLong_FromLong(m.zone_count()); });
}
PyObject* get_table_count(PyObject* self, void*) {
    return read_property(self, "table_count", [](const Matrix& m) { return PyLong_FromLong(m.table_count()); });
}
PyObject* get_banner(PyObject* self, void*) {
    return read_property(self, "banner", [](const Matrix& m) { return text_object(m.banner()); });
}
PyObject* get_run_id(PyObject* self, void*) {
    return read_property(self, "run_id", [](const Matrix& m) { return text_object(m.run_id()); });
}

// ---- instance methods ------------------------------------------------------

constinit Binder tables_binder{kClassName, "tables", {}, 0};
// Each binder gives the class, the method, its parameter names and how many of them are required;
// bind fills the caller's array in that order.
constinit Binder table_index_by_name_binder{kClassName, "table_index_by_name", {"name"}, 1};
constinit Binder checked_get_binder{kClassName, "checked_get", {"table", "origin", "destination"}, 3};
constinit Binder get_binder{kClassName, "get", {"table", "origin", "destination"}, 3};
constinit Binder set_binder{kClassName, "set", {"table", "origin", "destination", "value"}, 4};
constinit Binder table_total_binder{kClassName, "table_total", {"table"}, 1};
constinit Binder table_diagonal_total_binder{kClassName, "table_diagonal_total", {"table"}, 1};
constinit Binder row_binder{kClassName, "row", {"table", "origin"}, 2};
constinit Binder write_binder{kClassName, "write", {"path"}, 1};
constinit Binder to_bytes_binder{kClassName, "to_bytes", {}, 0};
constinit Binder bytes_binder{kClassName, "__bytes__", {}, 0};

// Binds no arguments, so it passes an empty array; any argument given makes bind fail.
PyObject* matrix_core_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        if (!tables_binder.bind(args, nargs, kwnames, {})) return nullptr;
        MatrixCoreObject* core = matrix_core_receiver(self, "tables");
        if (core == nullptr) return nullptr;
        SharedAccess access(core);
        if (!access) return nullptr;
        return new_table_info_list(core->matrix.tables()).release();
    });
}

PyObject* matrix_core_table_index_by_name(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 1> arg{};
        if (!table_index_by_name_binder.bind(args, nargs, kwnames, arg)) return nullptr;
        MatrixCoreObject* core = matrix_core_receiver(self, "table_index_by_name");
        if (core == nullptr) return nullptr;
        SharedAccess access(core);
        if (!access) return nullptr;
        // The type check comes after access is taken, so the order of checks is the same as in
        // every other member; a non-str fails as a TypeError named after "name".
        if (!PyUnicode_Check(arg[0])) {
            raise_type_mismatch(arg[0], "str");
            apply_naming_rule("name");
            return nullptr;
        }
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(arg[0], &size);
        // PyUnicode_AsUTF8AndSize caches the UTF-8 form inside the str, so the pointer stays valid
        // as long as arg[0] does, which covers the lookup below.
        if (utf8 == nullptr) {
            // A str with a lone surrogate has no UTF-8 form, so no table (whose
            // names are UTF-8 text) can carry it: an unknown name, not an error.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        const std::optional<std::uint8_t> index =
            core->matrix.table_index_by_name(std::string_view(utf8, static_cast<std::size_t>(size)));
        // An unknown name answers None, whereas select_table raises ValueError for the same name.
        if (!index) Py_RETURN_NONE;
        return PyLong_FromLong(*index);
    });
}

// get and checked_get differ only in how an out-of-range zone is answered.
PyObject* cell_get(const Binder& binder, const char* name, bool checked, PyObject* self, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames) {
    // Origin and destination are converted before the table is selected, so a bad zone argument is
    // reported even when the table selector is bad too. The range check is left to Matrix::get,
    // which answers nullopt for a pair outside 1..=zone_count.
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 3> arg{};
        if (!binder.bind(args, nargs, kwnames, arg)) return nullptr;
        MatrixCoreObject* core = matrix_core_receiver(self, name);
        if (core == nullptr) return nullptr;
        SharedAccess access(core);
        if (!access) return nullptr;
        const std::optional<std::uint16_t> origin = convert_zone(arg[1], "origin");
        if (!origin) return nullptr;
        const std::optional<std::uint16_t> destination = convert_zone(arg[2], "destination");
        if (!destination) return nullptr;
        std::uint8_t table = 0;
        if (select_table(core->matrix, arg[0], &table) < 0) return nullptr;
        // The table is already known to be valid, since select_table succeeded, so an empty result
        // here can only mean a zone out of range.
        const std::optional<double> value = core->matrix.get(table, *origin, *destination);
        if (!value) {
            // With zone_count 3, checked_get(1, 4, 1) answers None, while get(1, 4, 1) raises
            // ValueError "origin and destination must be within 1..=3 (got origin=4,
            // destination=1)".
            if (checked) Py_RETURN_NONE;
            return raise_zone_pair_range(core->matrix, *origin, *destination);
        }
        return PyFloat_FromDouble(*value);
    });
}

PyObject* matrix_core_checked_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return cell_get(checked_get_binder, "checked_get", true, self, args, nargs, kwnames);
}

PyObject* matrix_core_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return cell_get(get_binder, "get", false, self, args, nargs, kwnames);
}

PyObject* matrix_core_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 4> arg{};
        if (!set_binder.bind(args, nargs, kwnames, arg)) return nullptr;
        MatrixCoreObject* core = matrix_core_receiver(self, "set");
        if (core == nullptr) return nullptr;
        // Exclusive access because the cell changes: while it is held, a __float__ or __index__
        // that calls get on this same matrix fails instead of reading a half-done update, and
        // another thread's shared reader is refused.
        ExclusiveAccess access(core);
        if (!access) return nullptr;
        const std::optional<std::uint16_t> origin = convert_zone(arg[1], "origin");
        if (!origin) return nullptr;
        const std::optional<std::uint16_t> destination = convert_zone(arg[2], "destination");
        if (!destination) return nullptr;
        // The value is converted before the table is selected; a TypeError for the value therefore
        // wins over a bad table selector.
        const std::optional<double> value = convert_value(arg[3]);
        if (!value) return nullptr;
        std::uint8_t table = 0;
        if (select_table(core->matrix, arg[0], &table) < 0) return nullptr;
        // Matrix::set answers false for a zone pair outside the matrix; the error message is the
        // same as for get.
        if (!core->matrix.set(table, *origin, *destination, *value)) {
            return raise_zone_pair_range(core->matrix, *origin, *destination);
        }
        Py_RETURN_NONE;
    });
}

// Total is any callable taking the matrix and a 1-based table index and answering a double;
// table_total and table_diagonal_total differ only in it.
template <class Total>
PyObject* table_sum(const Binder& binder, const char* name, Total total, PyObject* self, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 1> arg{};
        if (!binder.bind(args, nargs, kwnames, arg)) return nullptr;
        MatrixCoreObject* core = matrix_core_receiver(self, name);
        if (core == nullptr) return nullptr;
        SharedAccess access(core);
        if (!access) return nullptr;
        std::uint8_t table = 0;
        if (select_table(core->matrix, arg[0], &table) < 0) return nullptr;
        // The total is computed with the lock held, under shared access.
        return PyFloat_FromDouble(total(core->matrix, table));
    });
}

PyObject* matrix_core_table_total(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return table_sum(
        table_total_binder, "table_total", [](const Matrix& m, std::uint8_t t) { return m.table_total(t); }, self,
        args, nargs, kwnames);
}

PyObject* matrix_core_table_diagonal_total(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
    return table_sum(
        table_diagonal_total_binder, "table_diagonal_total",
        [](const Matrix& m, std::uint8_t t) { return m.table_diagonal_total(t); }, self, args, nargs, kwnames);
}

PyObject* matrix_core_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 2> arg{};
        if (!row_binder.bind(args, nargs, kwnames, arg)) return nullptr;
        MatrixCoreObject* core = matrix_core_receiver(self, "row");
        if (core == nullptr) return nullptr;
        SharedAccess access(core);
        if (!access) return nullptr;
        const std::optional<std::uint16_t> origin = convert_zone(arg[1], "origin");
        if (!origin) return nullptr;
        std::uint8_t table = 0;
        if (select_table(core->matrix, arg[0], &table) < 0) return nullptr;
        // Matrix::row answers a bare span, with no failure value, so the origin range is checked
        // here before the row is taken.
        if (!zone_in_range(core->matrix, *origin)) {
            PyErr_Format(PyExc_ValueError, "origin must be within 1..=%u (got %u)",
                         static_cast<unsigned>(core->matrix.zone_count()), static_cast<unsigned>(*origin));
            return nullptr;
        }
        // The shared access keeps the row unchanged while the list is built,
        // even if making a float runs Python code (a collection) that tries
        // to change this matrix: that attempt fails with "Already borrowed".
        const std::span<const double> row = core->matrix.row(table, *origin);
        // A new list starts with empty slots and can be dropped at any point, so the early return
        // inside the loop leaks nothing.
        PyRef list(PyList_New(static_cast<Py_ssize_t>(row.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < row.size(); ++i) {
            PyObject* value = PyFloat_FromDouble(row[i]);
            if (value == nullptr) return nullptr;
            // PyList_SET_ITEM steals the reference to value, so it is not released here.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);
        }
        return list.release();
    });
}

PyObject* matrix_core_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 1> arg{};
        if (!write_binder.bind(args, nargs, kwnames, arg)) return nullptr;
        MatrixCoreObject* core = matrix_core_receiver(self, "write");
        if (core == nullptr) return nullptr;
        // Shared access is enough, since writing only reads the matrix; other readers may run
        // meanwhile, but no set can change it until the file is complete.
        SharedAccess access(core);
        if (!access) return nullptr;
        // The path is converted with the lock held; only the resulting std::string crosses into
        // the lock-free part.
        const PyResult<std::string> path = convert_path(arg[0]);
        if (!path) return nullptr;
        const Matrix& matrix = core->matrix;
        // The body captures only the Matrix reference and the path string, so it touches no Python
        // object while the lock is released.
        Result<void> written = without_gil([&] { return write_matrix(matrix, *path); });
        if (!written) return raise_core_error(std::move(written).error());
        Py_RETURN_NONE;
    });
}

// Serialises into a C++ ByteBuffer without the lock, then copies it into a bytes object once the
// lock is back, so for a moment the image exists twice in memory; the buffer is freed when the
// function returns.
PyObject* file_image(const Binder& binder, const char* name, PyObject* self, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        if (!binder.bind(args, nargs, kwnames, {})) return nullptr;
        MatrixCoreObject* core = matrix_core_receiver(self, name);
        if (core == nullptr) return nullptr;
        SharedAccess access(core);
        if (!access) return nullptr;
        const Matrix& matrix = core->matrix;
        ByteBuffer image;
        Result<void> written = without_gil([&] { return write_matrix(matrix, image); });
        if (!written) return raise_core_error(std::move(written).error());
        // PyBytes_FromStringAndSize copies the image; the result owns its own bytes.
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(image.data()),
                                         static_cast<Py_ssize_t>(image.size()));
    });
}

PyObject* matrix_core_to_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return file_image(to_bytes_binder, "to_bytes", self, args, nargs, kwnames);
}

PyObject* matrix_core_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return file_image(bytes_binder, "__bytes__", self, args, nargs, kwnames);
}

// Reads zone_count and table_count under shared access, like the properties; a repr of a matrix
// held exclusively fails instead of showing a changing state.
PyObject* matrix_core_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        MatrixCoreObject* core = matrix_core_receiver(self, "__repr__");
        if (core == nullptr) return nullptr;
        SharedAccess access(core);
        if (!access) return nullptr;
        return PyUnicode_FromFormat("_MatrixCore(zone_count=%u, table_count=%u)",
                                    static_cast<unsigned>(core->matrix.zone_count()),
                                    static_cast<unsigned>(core->matrix.table_count()));
    });
}

// ---- static entry points --------------------------------------------------

constinit Binder open_binder{kClassName, "open", {"path"}, 1};
// The "bytes" parameter is converted into a private ByteBuffer copy, so the caller's object is no
// longer used once the lock is released.
constinit Binder from_bytes_binder{kClassName, "from_bytes", {"bytes"}, 1};
constinit Binder open_tables_binder{kClassName, "open_tables", {"path", "table_names"}, 2};
constinit Binder from_bytes_tables_binder{kClassName, "from_bytes_tables", {"bytes", "table_names"}, 2};
// Four parameters but two required: the docstrings give banner and run_id a default of None.
constinit Binder create_binder{kClassName, "create", {"zone_count", "tables", "banner", "run_id"}, 2};
constinit Binder validate_schema_binder{kClassName, "validate_schema", {"zone_count", "tables", "banner", "run_id"},
                                        2};
constinit Binder read_header_binder{kClassName, "read_header", {"source"}, 1};

// The end of every entry point that makes a matrix: a new instance owning it,
// or the core error raised.
PyObject* matrix_or_raise(Result<Matrix> matrix) {
    if (!matrix) return raise_core_error(std::move(matrix).error());
    return wrap_matrix(std::move(*matrix));
}

// A static entry point: METH_STATIC passes no receiver, so there is neither a receiver check nor
// access to take; only the result crosses back as a C++ value.
PyObject* matrix_core_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 1> arg{};
        if (!open_binder.bind(args, nargs, kwnames, arg)) return nullptr;
        const PyResult<std::string> path = convert_path(arg[0]);
        if (!path) return nullptr;
        return matrix_or_raise(without_gil([&] { return read_matrix(*path); }));
    });
}

PyObject* matrix_core_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 1> arg{};
        if (!from_bytes_binder.bind(args, nargs, kwnames, arg)) return nullptr;
        // A conversion failure leaves its exception pending; reading starts only once a private
        // copy exists.
        const PyResult<ByteBuffer> bytes = convert_bytes(arg[0]);
        if (!bytes) return nullptr;
        return matrix_or_raise(without_gil([&] { return read_matrix(bytes->view()); }));
    });
}

PyObject* matrix_core_open_tables(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 2> arg{};
        if (!open_tables_binder.bind(args, nargs, kwnames, arg)) return nullptr;
        const PyResult<std::string> path = convert_path(arg[0]);
        if (!path) return nullptr;
        // The names are converted after the path, so a bad path is reported before a bad name
        // list.
        const PyResult<std::vector<std::string>> names = convert_table_names(arg[1]);
        if (!names) return nullptr;
        return matrix_or_raise(without_gil([&] { return read_matrix_tables(*path, *names); }));
    });
}

PyObject* matrix_core_from_bytes_tables(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 2> arg{};
        if (!from_bytes_tables_binder.bind(args, nargs, kwnames, arg)) return nullptr;
        const PyResult<ByteBuffer> bytes = convert_bytes(arg[0]);
        if (!bytes) return nullptr;
        const PyResult<std::vector<std::string>> names = convert_table_names(arg[1]);
        if (!names) return nullptr;
        // bytes->view() points into the private copy, which lives until the guard body returns,
        // past the end of the lock-free read.
        return matrix_or_raise(without_gil([&] { return read_matrix_tables(bytes->view(), *names); }));
    });
}

PyObject* matrix_core_create(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 4> arg{};
        if (!create_binder.bind(args, nargs, kwnames, arg)) return nullptr;
        PyResult<Schema> schema = convert_schema(arg[0], arg[1], arg[2], arg[3]);
        if (!schema) return nullptr;
        // Creation keeps the lock: create_matrix runs while the interpreter lock is held.
        return matrix_or_raise(create_matrix(std::move(*schema)));
    });
}

PyObject* matrix_core_validate_schema(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 4> arg{};
        if (!validate_schema_binder.bind(args, nargs, kwnames, arg)) return nullptr;
        PyResult<Schema> schema = convert_schema(arg[0], arg[1], arg[2], arg[3]);
        if (!schema) return nullptr;
        // Builds only the header from the schema, allocating no value storage, and returns the
        // same description that read_header returns for a file.
        Result<Header> header = build_header(std::move(*schema));
        if (!header) return raise_core_error(std::move(header).error());
        return new_schema_result(*header).release();
    });
}

// The header of a file or byte string, without reading any row record or
// allocating value storage.
PyObject* matrix_core_read_header(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 1> arg{};
        if (!read_header_binder.bind(args, nargs, kwnames, arg)) return nullptr;
        // This source accepts a byte string or a path (SourceKinds::bytes_or_path); any other
        // object fails in convert with an exception set.
        ReadSource source;
        if (!source.convert(arg[0], SourceKinds::bytes_or_path)) return nullptr;
        // The input (and with it the file) is closed before the lock is
        // taken back.
        Result<HeaderRead> read = without_gil([&]() -> Result<HeaderRead> {
            TESSERA_ASSIGN(ByteSource input, source.open());
            return read_header(input);
        });
        // The error goes through the source's raise_error rather than raise_core_error.
        if (!read) return source.raise_error(std::move(read).error());
        return new_schema_result(read->header).release();
    });
}

// ---- the class -------------------------------------------------------------

constexpr int kMethod = METH_FASTCALL | METH_KEYWORDS;
constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

// In the order of the class's member table; read_header follows the members
// that table lists.
PyMethodDef matrix_core_methods[] = {
    {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_open)), kStatic,
     "open(path, /)\n--\n\n"},
    {"from_bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_from_bytes)), kStatic,
     "from_bytes(bytes, /)\n--\n\n"},
    {"open_tables", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_open_tables)), kStatic,
     "open_tables(path, table_names, /)\n--\n\n"},
    {"from_bytes_tables",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_from_bytes_tables)), kStatic,
     "from_bytes_tables(bytes, table_names, /)\n--\n\n"},
    {"create", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_create)), kStatic,
     "create(zone_count, tables, banner=None, run_id=None)\n--\n\n"},
    {"validate_schema", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_validate_schema)),
     kStatic, "validate_schema(zone_count, tables, banner=None, run_id=None)\n--\n\n"},
    {"tables", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_tables)), kMethod,
     "tables($self, /)\n--\n\n"},
    {"table_index_by_name",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_table_index_by_name)), kMethod,
     "table_index_by_name($self, name, /)\n--\n\n"},
    {"checked_get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_checked_get)), kMethod,
     "checked_get($self, table, origin, destination, /)\n--\n\n"},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_get)), kMethod,
     "get($self, table, origin, destination, /)\n--\n\n"},
    {"set", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_set)), kMethod,
     "set($self, table, origin, destination, value, /)\n--\n\n"},
    {"table_total", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_table_total)), kMethod,
     "table_total($self, table, /)\n--\n\n"},
    {"table_diagonal_total",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_table_diagonal_total)), kMethod,
     "table_diagonal_total($self, table, /)\n--\n\n"},
    {"row", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_row)), kMethod,
     "row($self, table, origin, /)\n--\n\n"},
    // The array members are defined in numpy_exchange.cpp.
    {"table_array", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_table_array)), kMethod,
     "table_array($self, table, /)\n--\n\n"},
    {"set_table_array", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_set_table_array)),
     kMethod, "set_table_array($self, table, values, /)\n--\n\n"},
    {"stack_array", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_stack_array)), kMethod,
     "stack_array($self, /)\n--\n\n"},
    {"set_stack_array", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_set_stack_array)),
     kMethod, "set_stack_array($self, values, /)\n--\n\n"},
    {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_write)), kMethod,
     "write($self, path, /)\n--\n\n"},
    {"to_bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_to_bytes)), kMethod,
     "to_bytes($self, /)\n--\n\n"},
    {"__bytes__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_bytes)), kMethod,
     "__bytes__($self)\n--\n\n"},
    {"write_from_stack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_write_from_stack)),
     kStatic, "write_from_stack(path, zone_count, tables, stack, banner=None, run_id=None)\n--\n\n"},
    {"to_bytes_from_stack",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_to_bytes_from_stack)), kStatic,
     "to_bytes_from_stack(zone_count, tables, stack, banner=None, run_id=None)\n--\n\n"},
    {"read_header", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(matrix_core_read_header)), kStatic,
     "read_header(source, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Every property lacks a setter, so assigning one raises AttributeError; all docstrings are empty.
PyGetSetDef matrix_core_getset[] = {
    {"zone_count", get_zone_count, nullptr, "", nullptr},
    {"table_count", get_table_count, nullptr, "", nullptr},
    {"banner", get_banner, nullptr, "", nullptr},
    {"run_id", get_run_id, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The slots list no Py_tp_new, which is what makes a direct call of the class refuse.
PyType_Slot matrix_core_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(matrix_core_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(matrix_core_repr)},
    {Py_tp_methods, matrix_core_methods},
    {Py_tp_getset, matrix_core_getset},
    {0, nullptr},
};

// The flags omit Py_TPFLAGS_BASETYPE, so the class cannot be subclassed; matrix_core_receiver
// relies on that for its exact type test. The item size is 0, so every instance is exactly
// sizeof(MatrixCoreObject).
PyType_Spec matrix_core_description = {
    "tessera._tessera._MatrixCore", sizeof(MatrixCoreObject), 0, Py_TPFLAGS_DEFAULT, matrix_core_slots,
};

// The interpreter files all methods of a class description before its
// properties, but the member list places the properties right after the six
// static entry points that open it. Moving every later method to the end of
// the class dictionary restores that order.
constexpr std::size_t kMethodsBeforeProperties = 6;

// Deleting a key and inserting it again moves it to the end of the dict's insertion order.
// Starting at "tables", each later method moves in table order, so the dict reads
// open..validate_schema, zone_count..run_id, tables..read_header. kMethodsBeforeProperties must
// stay equal to the number of static entry points at the head of matrix_core_methods.
bool order_members(PyObject* type) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
    for (const PyMethodDef* def = matrix_core_methods + kMethodsBeforeProperties; def->ml_name != nullptr; ++def) {
        PyRef key(PyUnicode_InternFromString(def->ml_name));
        if (!key) return false;
        // The dict only lends its value, and deleting the key may drop the dict's last reference,
        // so a reference of our own is taken first.
        PyRef value = PyRef::borrow(PyDict_GetItemWithError(dict, key.get()));
        // nullptr with no exception pending means the key is absent, not that the lookup failed.
        if (!value) {
            if (!PyErr_Occurred()) raise_internal_error("a method of _MatrixCore is missing from its class");
            return false;
        }
        if (PyDict_DelItem(dict, key.get()) < 0 || PyDict_SetItem(dict, key.get(), value.get()) < 0) return false;
    }
    // tp_dict was edited directly, so the type's attribute cache must be invalidated.
    PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
    return true;
}

}  // namespace

// Creates the class on first request and reorders its dict before publishing it in the cell, so no
// caller ever sees the interpreter's member order.
PyObject* matrix_core_type() {
    return matrix_core_cell.get([]() -> PyObject* {
        PyRef type(create_class(matrix_core_description));
        // On failure the PyRef drops the half-ordered class, and nullptr goes back with an
        // exception set.
        if (!type || !order_members(type.get())) return nullptr;
        return type.release();
    });
}

MatrixCoreObject* matrix_core_receiver(PyObject* self, const char* member) {
    // The class cannot be subclassed, so an instance has exactly this type;
    // no instance can exist before the class does.
    PyObject* type = matrix_core_cell.peek();
    // An exact type test, not an isinstance check; a nullptr self (a method called with no
    // instance) also fails here with the wrong-receiver error.
    if (self != nullptr && type != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(self)) == type) {
        return as_matrix_core_object(self);
    }
    raise_wrong_receiver(self, kClassName, member);
    return nullptr;
}

// Writes a 1-based table index and returns 0, or returns -1 with an exception set. With three
// tables: 2 selects table 2; 0 or 5 raise ValueError "within 1..=3"; -1, 1.5 and 10**30 raise
// TypeError; an absent name raises ValueError. True counts as the int 1.
int select_table(const Matrix& matrix, PyObject* table, std::uint8_t* out) {
    if (PyUnicode_Check(table)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(table, &size);
        if (utf8 == nullptr) {
            // A lone surrogate makes the str no name at all.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return -1;
            PyErr_Clear();
            // The encode error is replaced by a TypeError with the selector message, unlike
            // table_index_by_name, which answers None for such a str.
            PyErr_SetString(PyExc_TypeError, kTableSelectorMessage);
            return -1;
        }
        const std::string_view name(utf8, static_cast<std::size_t>(size));
        const std::optional<std::uint8_t> index = matrix.table_index_by_name(name);
        if (!index) {
            // quote_text renders the name for the message, so a name with unusual characters still
            // shows in the error text.
            PyErr_Format(PyExc_ValueError, "table %s not found in matrix header", quote_text(name).c_str());
            return -1;
        }
        *out = *index;
        return 0;
    }
    // -1 is the value for "not an index": an object without __index__ keeps it and ends in the
    // TypeError below.
    long value = -1;
    if (PyIndex_Check(table)) {
        PyRef index(PyNumber_Index(table));
        if (!index) {
            // An __index__ that refuses is no index; anything graver (memory,
            // an interrupt) passes on.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
            PyErr_Clear();
        } else {
            int overflow = 0;
            value = PyLong_AsLongAndOverflow(index.get(), &overflow);
            // -1 with no overflow and an exception pending is a real failure; -1 with no exception
            // is the int -1, which fails the range test below.
            if (value == -1 && overflow == 0 && PyErr_Occurred()) return -1;
            // An int that overflows long, such as 10**30, counts as no index and ends in the
            // TypeError.
            if (overflow != 0) value = -1;
        }
    }
    // Beyond the most tables a matrix can hold, a number is no table index at all.
    if (value < 0 || value > static_cast<long>(kMaxTableCount)) {
        PyErr_SetString(PyExc_TypeError, kTableSelectorMessage);
        return -1;
    }
    // The bound is this matrix's own table count, so the same index can be valid in one matrix and
    // a ValueError in another.
    if (value < 1 || value > matrix.table_count()) {
        PyErr_Format(PyExc_ValueError, "table index must be within 1..=%u (got %ld)",
                     static_cast<unsigned>(matrix.table_count()), value);
        return -1;
    }
    *out = static_cast<std::uint8_t>(value);
    return 0;
}

// Moves the matrix into a new instance; on failure it returns nullptr and the matrix is destroyed
// with the argument's owner.
PyObject* wrap_matrix(Matrix&& matrix) {
    PyObject* type = matrix_core_type();
    if (type == nullptr) return nullptr;
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    // tp_alloc gives zeroed raw memory, not constructed C++ objects, so both members are built in
    // place below, and matrix_core_dealloc destroys them by hand.
    PyObject* self = tp->tp_alloc(tp, 0);
    if (self == nullptr) return nullptr;
    MatrixCoreObject* object = as_matrix_core_object(self);
    // A count of 0 means no shared or exclusive access is held; the counter is built first, before
    // the matrix.
    new (&object->access) std::atomic<std::int64_t>(0);
    new (&object->matrix) Matrix(std::move(matrix));
    return self;
}

}  // namespace tessera::py
