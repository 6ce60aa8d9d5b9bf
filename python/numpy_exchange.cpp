// Whole tables and stacks of tables between a _MatrixCore and NumPy arrays,
// and the two static methods that write a stack with a schema straight to a
// file or to bytes.
//
// Arrays handed out are new C-ordered float64 arrays over a buffer that the
// array owns through its base object (a capsule that frees the buffer), so
// they live independently of the matrix. Arrays taken in must already be
// native float64 of the right number of dimensions; nothing is converted.
// They are read in place through their shape and strides (any order, negative
// strides, read-only), with block copies where rows or the whole array are
// contiguous.
//
// Input arrays are read with the interpreter lock held from the last check to
// the end of the copy, and the arrays are only read, so no Python code can
// change them meanwhile; this module therefore takes part in no cross-module
// registry of array claims. Python code does run between the first check of
// an array and the copy (a table selector's __index__, iterating `tables`),
// and it could reshape or retype the array in place, so the array is checked
// again right before its memory is read.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binder.hpp"
#include "buffer_input.hpp"
#include "convert.hpp"
#include "direct_io.hpp"
#include "errors.hpp"
#include "fetched_error.hpp"
#include "gil.hpp"
#include "matrix_core.hpp"
#include "numpy_api.hpp"
#include "once.hpp"
#include "platform.hpp"
#include "pyref.hpp"
#include "writer.hpp"

// NumPy's function table and the C-API level of the running NumPy, declared
// by numpy_api.hpp (the macros name the module's own symbols).
void** PyArray_API = nullptr;
int PyArray_RUNTIME_VERSION = 0;

namespace tessera::py {
namespace {

constexpr const char* kClassName = "_MatrixCore";
constexpr const char* kCapsuleFailure = "Failed to access NumPy array API capsule";
// The target named by the type mismatch message for an array argument.
constexpr const char* kArrayTypeName = "ndarray";
constexpr const char* kBufferHolderName = "tessera._tessera.array_buffer";

static_assert(sizeof(double) == 8, "float64 arrays are copied as doubles");
static_assert(sizeof(Py_ssize_t) == sizeof(Py_intptr_t), "NumPy 1.x and 2.x share the array layout only here");

// ---- loading NumPy's array interface ---------------------------------------

OnceCell numpy_api_cell;

// Sets ImportError "Failed to access NumPy array API capsule: {reason}". The
// reason is `detail`, or else the text of the pending exception, which then
// becomes the new exception's cause. A pending interrupt (KeyboardInterrupt
// from Ctrl-C while NumPy was being imported, SystemExit) is the user's, not
// a fault of NumPy, and stays as it is. Always returns nullptr.
PyObject* raise_capsule_failure(const char* detail = nullptr) {
    if (PyObject* pending = PyErr_Occurred(); pending != nullptr && detail == nullptr &&
                                              !PyErr_GivenExceptionMatches(pending, PyExc_Exception)) {
        return nullptr;
    }
    PyRef cause = FetchedError::fetch().take_value();

    PyRef message;
    if (detail != nullptr || !cause) {
        message = PyRef(PyUnicode_FromFormat("%s: %s", kCapsuleFailure, detail != nullptr ? detail : "unknown error"));
    } else {
        message = PyRef(PyUnicode_FromFormat("%s: %S", kCapsuleFailure, cause.get()));
    }
    if (!message) return nullptr;
    PyRef instance(PyObject_CallOneArg(PyExc_ImportError, message.get()));
    if (!instance) return nullptr;
    if (cause) PyException_SetCause(instance.get(), cause.release());
    PyErr_SetObject(PyExc_ImportError, instance.get());
    return nullptr;
}

// The reasons import_array() would refuse the table, checked the same way:
// an ABI newer than the headers', a C-API level below the one this build
// targets, a byte order other than the build's.
const char* table_refusal() {
    if (PyArray_GetNDArrayCVersion() > NPY_VERSION) {
        return "the running NumPy has a newer ABI version than this module was built against";
    }
    if (PyArray_GetNDArrayCFeatureVersion() < NPY_FEATURE_VERSION) {
        return "the running NumPy is older than the C-API version this module needs (NumPy 1.22)";
    }
    const int endianness = PyArray_GetEndianness();
#if NPY_BYTE_ORDER == NPY_LITTLE_ENDIAN
    if (endianness != NPY_CPU_LITTLE) return "the running NumPy is not little-endian like this module";
#else
    if (endianness != NPY_CPU_BIG) return "the running NumPy is not big-endian like this module";
#endif
    return nullptr;
}

// The creation step of numpy_api_cell: fills the table and returns the
// capsule (kept for the life of the process, like the table it holds).
PyObject* load_array_api_capsule() {
    PyRef numpy(PyImport_ImportModule("numpy"));
    if (!numpy) return raise_capsule_failure();
    // NumPy 2 moved the array core to numpy._core; importing numpy.core
    // there still works but warns, so the version decides which to import.
    PyRef version(PyObject_GetAttrString(numpy.get(), "__version__"));
    if (!version) return raise_capsule_failure();
    PyRef lib(PyObject_GetAttrString(numpy.get(), "lib"));
    if (!lib) return raise_capsule_failure();
    PyRef version_class(PyObject_GetAttrString(lib.get(), "NumpyVersion"));
    if (!version_class) return raise_capsule_failure();
    PyRef parsed(PyObject_CallOneArg(version_class.get(), version.get()));
    if (!parsed) return raise_capsule_failure();
    PyRef major_object(PyObject_GetAttrString(parsed.get(), "major"));
    if (!major_object) return raise_capsule_failure();
    const long major = PyLong_AsLong(major_object.get());
    if (major == -1 && PyErr_Occurred()) return raise_capsule_failure();

    PyRef multiarray(PyImport_ImportModule(major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray"));
    if (!multiarray) return raise_capsule_failure();
    PyRef capsule(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
    if (!capsule) return raise_capsule_failure();
    if (!PyCapsule_CheckExact(capsule.get())) return raise_capsule_failure("_ARRAY_API is not a capsule");
    void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
    if (table == nullptr) return raise_capsule_failure();

    // The version functions are themselves entries of the table.
    PyArray_API = static_cast<void**>(table);
    if (const char* refusal = table_refusal()) {
        PyArray_API = nullptr;
        return raise_capsule_failure(refusal);
    }
    // NumPy 2's headers consult the running C-API level where the layouts of
    // 1.x and 2.x differ.
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
    return capsule.release();
}

// ---- arrays handed out -------------------------------------------------------

// Memory for an array handed out, and how it was obtained, which is how
// it must be released: Windows keeps aligned blocks apart from malloc's.
struct ArrayBuffer {
    void* block = nullptr;
    bool aligned = false;
};

// Filling a fresh buffer costs one page fault per page touched, more than
// the copy itself for large arrays; like NumPy's own allocator, large
// buffers ask the kernel for huge pages where it has them, aligned so that
// every page of the block can be one.
ArrayBuffer allocate_array_buffer(std::size_t bytes) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    if (bytes < 2 * kHugePage) {
        // malloc(0) may give nullptr, which a capsule cannot hold.
        return {std::malloc(bytes != 0 ? bytes : 1), false};
    }
    void* block = allocate_aligned(kHugePage, bytes);
    if (block != nullptr) advise_huge_pages(block, bytes);
    return {block, true};
}

void free_array_buffer(PyObject* holder) { std::free(PyCapsule_GetPointer(holder, kBufferHolderName)); }
void free_aligned_array_buffer(PyObject* holder) { free_aligned(PyCapsule_GetPointer(holder, kBufferHolderName)); }

// A new writeable, C-ordered float64 array of shape `dims` over `buffer`
// (exactly the product of dims doubles), which the array owns from now on:
// its base object releases it when the last array over it goes, and a
// failure here releases it at once.
PyObject* array_owning(ArrayBuffer buffer, std::span<const npy_intp> dims) {
    PyRef holder(PyCapsule_New(buffer.block, kBufferHolderName,
                               buffer.aligned ? free_aligned_array_buffer : free_array_buffer));
    if (!holder) {
        if (buffer.aligned) {
            free_aligned(buffer.block);
        } else {
            std::free(buffer.block);
        }
        return nullptr;
    }
    std::array<npy_intp, 3> shape{};
    std::array<npy_intp, 3> strides{};
    const auto nd = static_cast<int>(dims.size());
    npy_intp stride = static_cast<npy_intp>(sizeof(double));
    for (int i = nd - 1; i >= 0; --i) {
        shape[static_cast<std::size_t>(i)] = dims[static_cast<std::size_t>(i)];
        strides[static_cast<std::size_t>(i)] = stride;
        stride *= dims[static_cast<std::size_t>(i)];
    }
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_DOUBLE);  // stolen by the array constructor
    if (descr == nullptr) return nullptr;
    PyRef array(PyArray_NewFromDescr(&PyArray_Type, descr, nd, shape.data(), strides.data(), buffer.block,
                                     NPY_ARRAY_CARRAY, nullptr));
    if (!array) return nullptr;
    // Steals the holder, also on failure.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), holder.release()) < 0) return nullptr;
    return array.release();
}

// A new array of shape `dims` holding a copy of `values` (exactly the
// product of dims), independent of where the values came from.
PyObject* array_copy_of(std::span<const double> values, std::span<const npy_intp> dims) {
    const std::size_t bytes = values.size_bytes();
    const ArrayBuffer buffer = allocate_array_buffer(bytes);
    if (buffer.block == nullptr) return PyErr_NoMemory();
    if (bytes != 0) std::memcpy(buffer.block, values.data(), bytes);
    return array_owning(buffer, dims);
}

// ---- arrays taken in ---------------------------------------------------------

// `obj` as a native float64 array of `ndim` dimensions, or nullptr with the
// type mismatch TypeError (target "ndarray") named after `parameter`.
PyArrayObject* float64_array(PyObject* obj, int ndim, const char* parameter) {
    if (PyArray_Check(obj)) {
        auto* array = reinterpret_cast<PyArrayObject*>(obj);
        if (PyArray_NDIM(array) == ndim) {
            PyArray_Descr* float64 = PyArray_DescrFromType(NPY_DOUBLE);
            if (float64 == nullptr) return nullptr;
            // Equivalence, not conversion: a byte-swapped float64 is refused.
            const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), float64) != 0;
            Py_DECREF(float64);
            if (equivalent) return array;
        }
    }
    raise_type_mismatch(obj, kArrayTypeName);
    apply_naming_rule(parameter);
    return nullptr;
}

// An input array as a stack: a table array is a stack of one.
struct StackView {
    const char* data;
    std::array<npy_intp, 3> shape;
    std::array<npy_intp, 3> strides;
    bool c_contiguous;
};

StackView stack_view(PyArrayObject* array) {
    const npy_intp* dims = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    StackView view{PyArray_BYTES(array), {}, {}, PyArray_IS_C_CONTIGUOUS(array) != 0};
    if (PyArray_NDIM(array) == 2) {
        view.shape = {1, dims[0], dims[1]};
        view.strides = {0, strides[0], strides[1]};
    } else {
        view.shape = {dims[0], dims[1], dims[2]};
        view.strides = {strides[0], strides[1], strides[2]};
    }
    return view;
}

// Copies the view's elements into `out` in logical order: [t, o, d] to
// out[(t * rows + o) * columns + d]. One block when the array is C-contiguous,
// one block per row when its elements are adjacent, else element by element
// along the strides; a negative stride simply walks its axis backwards from
// the element that NumPy's data pointer designates as [0, 0, 0].
void copy_in_logical_order(const StackView& view, double* out) {
    const auto [planes, rows, columns] = view.shape;
    const std::size_t count = static_cast<std::size_t>(planes) * static_cast<std::size_t>(rows) *
                              static_cast<std::size_t>(columns);
    if (count == 0) return;
    if (view.c_contiguous) {
        std::memcpy(out, view.data, count * sizeof(double));
        return;
    }
    const auto [plane_stride, row_stride, column_stride] = view.strides;
    const bool rows_contiguous = column_stride == static_cast<npy_intp>(sizeof(double)) || columns < 2;
    for (npy_intp t = 0; t < planes; ++t) {
        for (npy_intp o = 0; o < rows; ++o) {
            const char* row = view.data + t * plane_stride + o * row_stride;
            if (rows_contiguous) {
                std::memcpy(out, row, static_cast<std::size_t>(columns) * sizeof(double));
            } else {
                // memcpy: an input array need not be aligned.
                for (npy_intp d = 0; d < columns; ++d) std::memcpy(out + d, row + d * column_stride, sizeof(double));
            }
            out += columns;
        }
    }
}

// An array's shape as the messages show it, "[2, 3]".
std::string array_shape_text(PyArrayObject* array) {
    const npy_intp* dims = PyArray_DIMS(array);
    const std::vector<Py_ssize_t> shape(dims, dims + PyArray_NDIM(array));
    return shape_text(shape, ShapeStyle::list);
}

bool has_shape(PyArrayObject* array, std::span<const npy_intp> expected) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (PyArray_DIM(array, static_cast<int>(i)) != expected[i]) return false;
    }
    return true;
}

// ValueError "stack array must have shape (T, n, n) (got [..])". Always nullptr.
PyObject* raise_stack_shape(std::size_t table_count, unsigned zone_count, PyArrayObject* array) {
    PyErr_Format(PyExc_ValueError, "stack array must have shape (%zu, %u, %u) (got %s)", table_count, zone_count,
                 zone_count, array_shape_text(array).c_str());
    return nullptr;
}

// ---- building a matrix from a stack ------------------------------------------

// The arguments of write_from_stack and to_bytes_from_stack after `path`,
// in parameter order.
struct StackArguments {
    PyObject* zone_count;
    PyObject* tables;
    PyObject* stack;
    PyObject* banner;
    PyObject* run_id;
};

// Converts the arguments (zone_count, stack, banner, run_id, then tables),
// checks the stack's shape against the table list before any schema rule,
// creates the matrix and copies the stack into it. Core errors are raised as
// the module's exceptions.
PyResult<Matrix> matrix_from_stack(const StackArguments& arg) {
    PyResult<std::uint16_t> zone_count = convert_zone_count(arg.zone_count);
    if (!zone_count) return raised();
    if (float64_array(arg.stack, 3, "stack") == nullptr) return raised();
    PyResult<std::optional<std::string>> banner = convert_optional_text(arg.banner, "banner");
    if (!banner) return raised();
    PyResult<std::optional<std::string>> run_id = convert_optional_text(arg.run_id, "run_id");
    if (!run_id) return raised();
    PyResult<std::vector<TableSpec>> tables = convert_tables(arg.tables);
    if (!tables) return raised();

    // Iterating `tables` ran Python code that may have changed the stack.
    PyArrayObject* stack = float64_array(arg.stack, 3, "stack");
    if (stack == nullptr) return raised();
    const std::array<npy_intp, 3> expected = {static_cast<npy_intp>(tables->size()), *zone_count, *zone_count};
    if (!has_shape(stack, expected)) {
        raise_stack_shape(tables->size(), *zone_count, stack);
        return raised();
    }

    Result<Matrix> matrix =
        create_matrix(Schema{*zone_count, std::move(*tables), std::move(*banner), std::move(*run_id)});
    if (!matrix) {
        raise_core_error(std::move(matrix).error());
        return raised();
    }
    copy_in_logical_order(stack_view(stack), matrix->values_mut().data());
    return std::move(*matrix);
}

constinit Binder table_array_binder{kClassName, "table_array", {"table"}, 1};
constinit Binder set_table_array_binder{kClassName, "set_table_array", {"table", "values"}, 2};
constinit Binder stack_array_binder{kClassName, "stack_array", {}, 0};
constinit Binder set_stack_array_binder{kClassName, "set_stack_array", {"values"}, 1};
constinit Binder write_from_stack_binder{
    kClassName, "write_from_stack", {"path", "zone_count", "tables", "stack", "banner", "run_id"}, 4};
constinit Binder to_bytes_from_stack_binder{
    kClassName, "to_bytes_from_stack", {"zone_count", "tables", "stack", "banner", "run_id"}, 3};

}  // namespace

PyObject* stack_array_owning(std::span<double> values, std::array<Py_ssize_t, 3> shape) {
    if (!load_numpy_api()) {
        std::free(values.data());
        return nullptr;
    }
    // A capsule cannot hold a null pointer, which an empty store may be.
    void* block = values.data() != nullptr ? values.data() : std::malloc(1);
    if (block == nullptr) return PyErr_NoMemory();
    const std::array<npy_intp, 3> dims = {shape[0], shape[1], shape[2]};
    return array_owning({block, false}, dims);
}

bool load_numpy_api() {
    return numpy_api_cell.get([] { return load_array_api_capsule(); }) != nullptr;
}

PyObject* matrix_core_table_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 1> arg{};
        if (!table_array_binder.bind(args, nargs, kwnames, arg)) return nullptr;
        MatrixCoreObject* core = matrix_core_receiver(self, "table_array");
        if (core == nullptr) return nullptr;
        if (!load_numpy_api()) return nullptr;
        SharedAccess access(core);
        if (!access) return nullptr;
        std::uint8_t table = 0;
        if (select_table(core->matrix, arg[0], &table) < 0) return nullptr;
        const npy_intp n = core->matrix.zone_count();
        const std::array<npy_intp, 2> dims = {n, n};
        return array_copy_of(core->matrix.table_values(table), dims);
    });
}

PyObject* matrix_core_stack_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        if (!stack_array_binder.bind(args, nargs, kwnames, {})) return nullptr;
        MatrixCoreObject* core = matrix_core_receiver(self, "stack_array");
        if (core == nullptr) return nullptr;
        if (!load_numpy_api()) return nullptr;
        SharedAccess access(core);
        if (!access) return nullptr;
        const npy_intp n = core->matrix.zone_count();
        const std::array<npy_intp, 3> dims = {core->matrix.table_count(), n, n};
        return array_copy_of(core->matrix.values(), dims);
    });
}

PyObject* matrix_core_set_table_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 2> arg{};
        if (!set_table_array_binder.bind(args, nargs, kwnames, arg)) return nullptr;
        MatrixCoreObject* core = matrix_core_receiver(self, "set_table_array");
        if (core == nullptr) return nullptr;
        if (!load_numpy_api()) return nullptr;
        ExclusiveAccess access(core);
        if (!access) return nullptr;
        if (float64_array(arg[1], 2, "values") == nullptr) return nullptr;
        std::uint8_t table = 0;
        if (select_table(core->matrix, arg[0], &table) < 0) return nullptr;
        // The selector may have run __index__, which may have changed `values`.
        PyArrayObject* values = float64_array(arg[1], 2, "values");
        if (values == nullptr) return nullptr;
        const npy_intp n = core->matrix.zone_count();
        const std::array<npy_intp, 2> expected = {n, n};
        if (!has_shape(values, expected)) {
            PyErr_Format(PyExc_ValueError, "table array must have shape (%zd, %zd) (got %s)", static_cast<Py_ssize_t>(n),
                         static_cast<Py_ssize_t>(n),
                         array_shape_text(values).c_str());
            return nullptr;
        }
        copy_in_logical_order(stack_view(values), core->matrix.table_values_mut(table).data());
        Py_RETURN_NONE;
    });
}

PyObject* matrix_core_set_stack_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 1> arg{};
        if (!set_stack_array_binder.bind(args, nargs, kwnames, arg)) return nullptr;
        MatrixCoreObject* core = matrix_core_receiver(self, "set_stack_array");
        if (core == nullptr) return nullptr;
        if (!load_numpy_api()) return nullptr;
        ExclusiveAccess access(core);
        if (!access) return nullptr;
        PyArrayObject* values = float64_array(arg[0], 3, "values");
        if (values == nullptr) return nullptr;
        const npy_intp n = core->matrix.zone_count();
        const std::array<npy_intp, 3> expected = {core->matrix.table_count(), n, n};
        if (!has_shape(values, expected)) {
            return raise_stack_shape(core->matrix.table_count(), core->matrix.zone_count(), values);
        }
        copy_in_logical_order(stack_view(values), core->matrix.values_mut().data());
        Py_RETURN_NONE;
    });
}

PyObject* matrix_core_write_from_stack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 6> arg{};
        if (!write_from_stack_binder.bind(args, nargs, kwnames, arg)) return nullptr;
        if (!load_numpy_api()) return nullptr;
        const PyResult<std::string> path = convert_path(arg[0]);
        if (!path) return nullptr;
        const PyResult<Matrix> matrix = matrix_from_stack({arg[1], arg[2], arg[3], arg[4], arg[5]});
        if (!matrix) return nullptr;
        // Every check has passed, so only now is the file created or
        // truncated; the writer uses only the matrix and the path.
        Result<void> written = without_gil([&] { return write_matrix(*matrix, *path); });
        if (!written) return raise_core_error(std::move(written).error());
        Py_RETURN_NONE;
    });
}

PyObject* matrix_core_to_bytes_from_stack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 5> arg{};
        if (!to_bytes_from_stack_binder.bind(args, nargs, kwnames, arg)) return nullptr;
        if (!load_numpy_api()) return nullptr;
        ByteBuffer image;
        {
            // The matrix goes before the bytes object is made, so that the
            // values, the image and its copy are never all held at once.
            const PyResult<Matrix> matrix = matrix_from_stack({arg[0], arg[1], arg[2], arg[3], arg[4]});
            if (!matrix) return nullptr;
            Result<void> written = without_gil([&] { return write_matrix(*matrix, image); });
            if (!written) return raise_core_error(std::move(written).error());
        }
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(image.data()),
                                         static_cast<Py_ssize_t>(image.size()));
    });
}

}  // namespace tessera::py
