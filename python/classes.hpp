// The module's extension classes: the value classes TableDef, TableInfo and
// SchemaResult (values.cpp) and _MatrixCore (matrix_core.cpp). Each class
// object is built once per process from a PyType_Spec, lives until the
// process ends, and is returned borrowed (nullptr with an exception set when
// it cannot be built).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "pyref.hpp"
#include "schema.hpp"
#include "type_code.hpp"

namespace tessera::py {

// Module part of every class's dotted name ("tessera._tessera.X").
inline constexpr const char* kModuleName = "tessera._tessera";

PyObject* table_def_type();
PyObject* table_info_type();
PyObject* schema_result_type();
PyObject* matrix_core_type();

// Builds a class from its description with the conventions every class of
// the module shares. A description without a Py_tp_new slot gives a class
// that refuses instantiation ("cannot create '{module}.{name}' instances")
// instead of inheriting object.__new__, which would make instances whose C++
// members were never constructed. A Py_tp_doc made only of a text signature
// ("Name(...)\n--\n\n") leaves __doc__ None and __text_signature__ set.
// Returns a new reference or nullptr with an exception set.
PyObject* create_class(PyType_Spec& description);

// TypeError "descriptor '{member}' for 'tessera._tessera.{class_name}'
// objects doesn't apply to a '{type}' object", the interpreter's words for a
// member called on an object of another type. Always returns nullptr.
PyObject* raise_wrong_receiver(PyObject* self, const char* class_name, const char* member);

// A str object for UTF-8 text; nullptr with an exception set.
PyObject* text_object(std::string_view text);

// The (name, type code) held by a TableDef instance; nullptr (no exception)
// when obj is not a TableDef.
const TableSpec* table_def_value(PyObject* obj) noexcept;

// New TableInfo / SchemaResult objects holding copies of the given values.
// Empty with an exception set on failure.
PyRef new_table_info(std::uint8_t index, std::string_view name, TypeCode type_code);
PyRef new_schema_result(const Header& header);

// A new list of new TableInfo objects, one per table, in order.
PyRef new_table_info_list(std::span<const TableDef> tables);

}  // namespace tessera::py
