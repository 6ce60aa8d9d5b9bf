// The extension module tessera._tessera: multi-phase initialisation whose one
// execution step fills the module with its docstring, the exception classes
// and the extension classes, each name first appended to __all__, then adds
// the package's private classes (_Stack, _RowReader, _RowWriter), which stay
// out of __all__. The module holds no functions: everything callable is a
// class or a method of one. It has no state of its own; the classes it
// exposes are process-wide, so a second import shares them.
#include "classes.hpp"
#include "direct_io.hpp"
#include "errors.hpp"
#include "pyref.hpp"
#include "streaming.hpp"

namespace tessera::py {
namespace {

constexpr const char* kModuleDoc =
    "Low-level core bindings for tessera.\n\nImport the public `tessera` package for normal use.";

// Appends `name` to __all__ (made when the module has none yet), then sets
// the attribute. `value` is borrowed; nullptr means its creation failed and
// an exception is pending.
bool add_attribute(PyObject* module, const char* name, PyObject* value) {
    if (value == nullptr) return false;
    PyRef all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = PyRef(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    PyRef key(PyUnicode_FromString(name));
    if (!key || PyList_Append(all.get(), key.get()) < 0) return false;
    return PyObject_SetAttr(module, key.get(), value) == 0;
}

// Sets a private class, not listed in __all__. `value` is borrowed; nullptr
// means its creation failed and an exception is pending.
bool add_private_class(PyObject* module, const char* name, PyObject* value) {
    return value != nullptr && PyObject_SetAttrString(module, name, value) == 0;
}

int exec_module(PyObject* module) {
    return guard([&]() -> int {
        if (!PyModule_Check(module)) {
            PyErr_Format(PyExc_TypeError, "tessera._tessera can only initialise a module object, not '%s'",
                         Py_TYPE(module)->tp_name);
            return -1;
        }
        // Not a module attribute, but made now so that reporting a broken
        // invariant later does not depend on creating a class first.
        if (internal_error_class() == nullptr) return -1;

        PyRef doc(PyUnicode_FromString(kModuleDoc));
        if (!add_attribute(module, "__doc__", doc.get())) return -1;

        PyObject* base = exception_class(ExceptionClass::base);
        if (base == nullptr) return -1;
        PyRef base_doc(PyUnicode_FromString(kTesseraErrorDoc));
        if (!base_doc || PyObject_SetAttrString(base, "__doc__", base_doc.get()) < 0) return -1;
        if (!add_attribute(module, "TesseraError", base)) return -1;
        if (!add_attribute(module, "TesseraIoError", exception_class(ExceptionClass::io))) return -1;
        if (!add_attribute(module, "TesseraParseError", exception_class(ExceptionClass::parse))) return -1;
        if (!add_attribute(module, "TesseraValidationError", exception_class(ExceptionClass::validation)))
            return -1;
        if (!add_attribute(module, "TesseraWriterError", exception_class(ExceptionClass::writer))) return -1;

        if (!add_attribute(module, "TableDef", table_def_type())) return -1;
        if (!add_attribute(module, "TableInfo", table_info_type())) return -1;
        if (!add_attribute(module, "SchemaResult", schema_result_type())) return -1;
        if (!add_attribute(module, "_MatrixCore", matrix_core_type())) return -1;
        // Private classes of the package, outside __all__.
        if (!add_private_class(module, "_Stack", stack_class())) return -1;
        if (!add_private_class(module, "_RowReader", row_reader_class())) return -1;
        if (!add_private_class(module, "_RowWriter", row_writer_class())) return -1;
        return 0;
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tessera",    // m_name
    "",            // m_doc: the real docstring is set by the execution step
    0,             // m_size
    nullptr,       // m_methods
    module_slots,  // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

}  // namespace
}  // namespace tessera::py

PyMODINIT_FUNC PyInit__tessera(void) { return PyModuleDef_Init(&tessera::py::module_def); }
