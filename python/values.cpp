// The value classes TableDef, TableInfo and SchemaResult, and create_class,
// which gives every class of the module the same conventions: module
// "tessera._tessera", default flags only (no subclassing), no __dict__ or weak
// references, read-only members, identity equality and hashing. Each instance
// holds plain C++ values, constructed in place when the instance is made and
// destroyed in its dealloc.
#include <array>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "binder.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "once.hpp"

namespace tessera::py {
namespace {

// Defines three Python value classes from PyType_Spec tables and builds each once per process on
// first request, through create_class and a OnceCell. Each instance stores a C++ value right after
// PyObject_HEAD. TableDef values are built in table_def_new from Python arguments; TableInfo and
// SchemaResult values are built only from C++, through make_object. Each dealloc destroys the
// value, frees the memory and releases the reference to the heap class. Getters make a new Python
// object from a field on every access, while repr and tables run inside guard. table_def_value
// reads the spec back out of an object whose exact class is the cached TableDef class.
PyObject* type_code_object(TypeCode code) { return text_object(code.display()); }

// Allocates an instance of `type` and moves its value in. The value is
// complete before the instance exists, so an instance never holds a value
// that was not constructed.
template <class Object, class Value>
PyRef make_object(PyObject* type, Value&& value) {
    // The move runs after tp_alloc has succeeded, so it must not throw: a throw would leave an
    // allocated object with no constructed value, not yet owned by a PyRef.
    static_assert(std::is_nothrow_move_constructible_v<std::remove_cvref_t<Value>>);
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    PyObject* self = tp->tp_alloc(tp, 0);
    if (self == nullptr) return {};
    // Placement new into the zeroed storage from tp_alloc; the matching destructor call is in the
    // class's dealloc.
    new (&reinterpret_cast<Object*>(self)->value) std::remove_cvref_t<Value>(std::move(value));
    return PyRef(self);
}

// ---- TableDef ----------------------------------------------------------

struct TableDefObject {
    PyObject_HEAD
    TableSpec value;
};

const TableSpec& table_def(PyObject* self) { return reinterpret_cast<TableDefObject*>(self)->value; }

void table_def_dealloc(PyObject* self) {
    // The type is read before tp_free, because self is gone afterwards. The type is released last,
    // because every instance of a class made by PyType_FromSpec holds a reference to it.
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<TableDefObject*>(self)->value.~TableSpec();
    type->tp_free(self);
    Py_DECREF(type);
}

// Binds the arguments name and type_code, positional or keyword, into the two slots of the array
// below.
constinit Binder table_def_binder{"TableDef", "__new__", {"name", "type_code"}, 2};

PyObject* table_def_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, 2> arg{};
        if (!table_def_binder.bind(args, kwargs, arg)) return nullptr;
        PyResult<std::string> name = convert_str(arg[0], "name");
        if (!name) return nullptr;
        PyResult<TypeCode> code = convert_type_code(arg[1]);
        if (!code) return nullptr;
        // Allocation comes only after both conversions succeed, so a bad argument never leaves a
        // half-built instance behind.
        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) return nullptr;
        // The converted name is moved in and the type code is copied.
        new (&reinterpret_cast<TableDefObject*>(self)->value) TableSpec{std::move(*name), *code};
        return self;
    });
}

PyObject* table_def_name(PyObject* self, void*) { return text_object(table_def(self).name); }
PyObject* table_def_type_code(PyObject* self, void*) { return type_code_object(table_def(self).type_code); }

PyObject* table_def_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        const TableSpec& def = table_def(self);
        const std::string repr = "TableDef(name=" + quote_text(def.name) +
                                 ", type_code=" + quote_text(def.type_code.display()) + ")";
        return text_object(repr);
    });
}

// No entry has a setter, so every attribute is read-only.
PyGetSetDef table_def_getset[] = {
    {"name", table_def_name, nullptr, nullptr, nullptr},
    {"type_code", table_def_type_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Of the three classes, only TableDef lists Py_tp_new. The doc text holds only a signature and its
// "--" separator, which create_class turns into a __doc__ of None.
PyType_Slot table_def_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(table_def_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(table_def_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(table_def_repr)},
    {Py_tp_getset, table_def_getset},
    {Py_tp_doc, const_cast<char*>("TableDef(name, type_code, /)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec table_def_description = {
    "tessera._tessera.TableDef", sizeof(TableDefObject), 0, Py_TPFLAGS_DEFAULT, table_def_slots,
};

OnceCell table_def_cell;

// ---- TableInfo ---------------------------------------------------------

struct TableInfoObject {
    PyObject_HEAD
    TableDef value;
};

const TableDef& table_info(PyObject* self) { return reinterpret_cast<TableInfoObject*>(self)->value; }

void table_info_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<TableInfoObject*>(self)->value.~TableDef();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* table_info_index(PyObject* self, void*) { return PyLong_FromLong(table_info(self).index); }
PyObject* table_info_name(PyObject* self, void*) { return text_object(table_info(self).name); }
PyObject* table_info_type_code(PyObject* self, void*) { return type_code_object(table_info(self).type_code); }

PyObject* table_info_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        const TableDef& info = table_info(self);
        const std::string repr = "TableInfo(index=" + std::to_string(info.index) + ", name=" + quote_text(info.name) +
                                 ", type_code=" + quote_text(info.type_code.display()) + ")";
        return text_object(repr);
    });
}

PyGetSetDef table_info_getset[] = {
    {"index", table_info_index, nullptr, nullptr, nullptr},
    {"name", table_info_name, nullptr, nullptr, nullptr},
    {"type_code", table_info_type_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With no Py_tp_new here, create_class clears tp_new, so TableInfo cannot be created from Python;
// new_table_info is its only source.
PyType_Slot table_info_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(table_info_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(table_info_repr)},
    {Py_tp_getset, table_info_getset},
    {0, nullptr},
};

PyType_Spec table_info_description = {
    "tessera._tessera.TableInfo", sizeof(TableInfoObject), 0, Py_TPFLAGS_DEFAULT, table_info_slots,
};

OnceCell table_info_cell;

// ---- SchemaResult ------------------------------------------------------

struct SchemaResultObject {
    PyObject_HEAD
    Header value;
};

const Header& schema_result(PyObject* self) { return reinterpret_cast<SchemaResultObject*>(self)->value; }

void schema_result_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<SchemaResultObject*>(self)->value.~Header();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* schema_result_zone_count(PyObject* self, void*) { return PyLong_FromLong(schema_result(self).zone_count); }
PyObject* schema_result_banner(PyObject* self, void*) { return text_object(schema_result(self).banner); }
PyObject* schema_result_run_id(PyObject* self, void*) { return text_object(schema_result(self).run_id); }

// tables takes no arguments, so the binder rejects any positional or keyword argument.
constinit Binder schema_result_tables_binder{"SchemaResult", "tables", {}, 0};

PyObject* schema_result_tables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        if (!schema_result_tables_binder.bind(args, nargs, kwnames, {})) return nullptr;
        // Every call builds a new list of new TableInfo objects, so changing the returned list
        // leaves the header as it was.
        return new_table_info_list(schema_result(self).tables).release();
    });
}

PyObject* schema_result_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        const Header& header = schema_result(self);
        // Only the number of tables is shown; their details come from tables().
        const std::string repr = "SchemaResult(zone_count=" + std::to_string(header.zone_count) +
                                 ", table_count=" + std::to_string(header.tables.size()) + ")";
        return text_object(repr);
    });
}

PyGetSetDef schema_result_getset[] = {
    {"zone_count", schema_result_zone_count, nullptr, nullptr, nullptr},
    {"banner", schema_result_banner, nullptr, nullptr, nullptr},
    {"run_id", schema_result_run_id, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The cast through void(*)() lets the fastcall signature be stored in the PyCFunction field; the
// METH_FASTCALL | METH_KEYWORDS flags tell the interpreter the real signature.
PyMethodDef schema_result_methods[] = {
    {"tables", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(schema_result_tables)),
     METH_FASTCALL | METH_KEYWORDS, "tables($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot schema_result_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(schema_result_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(schema_result_repr)},
    {Py_tp_getset, schema_result_getset},
    {Py_tp_methods, schema_result_methods},
    {0, nullptr},
};

PyType_Spec schema_result_description = {
    "tessera._tessera.SchemaResult", sizeof(SchemaResultObject), 0, Py_TPFLAGS_DEFAULT, schema_result_slots,
};

OnceCell schema_result_cell;

bool has_slot(const PyType_Spec& description, int slot) {
    // Walks the slot array up to its {0, nullptr} terminator.
    for (const PyType_Slot* s = description.slots; s->slot != 0; ++s) {
        if (s->slot == slot) return true;
    }
    return false;
}

}  // namespace

PyObject* create_class(PyType_Spec& description) {
    PyRef type(PyType_FromSpec(&description));
    if (!type) return nullptr;
    // A class built from a spec without Py_tp_new would otherwise inherit object's tp_new and
    // could be called from Python. With tp_new set to null, calling the class raises TypeError.
    if (!has_slot(description, Py_tp_new)) reinterpret_cast<PyTypeObject*>(type.get())->tp_new = nullptr;
    // The interpreter files the documentation left after the signature as
    // __doc__; a signature alone leaves the empty string, shown as None. The
    // class dictionary is written directly: an immutable class refuses
    // attribute assignment.
    auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
    // Borrowed reference; a missing key gives nullptr without setting an exception.
    PyObject* doc = PyDict_GetItemString(tp->tp_dict, "__doc__");
    if (doc != nullptr && PyUnicode_Check(doc) && PyUnicode_GetLength(doc) == 0) {
        // On failure the PyRef drops the new class and the error stays set for the caller.
        if (PyDict_SetItemString(tp->tp_dict, "__doc__", Py_None) < 0) return nullptr;
        PyType_Modified(tp);
    }
    return type.release();
}

PyObject* raise_wrong_receiver(PyObject* self, const char* class_name, const char* member) {
    // The wording follows the interpreter's own message for a descriptor used on the wrong type. A
    // null self is named as "NULL".
    PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s.%s' objects doesn't apply to a '%s' object", member,
                 kModuleName, class_name, self != nullptr ? Py_TYPE(self)->tp_name : "NULL");
    return nullptr;
}

PyObject* text_object(std::string_view text) {
    // The text is decoded as UTF-8; invalid bytes give nullptr with an exception set.
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Each of these accessors returns the borrowed class, building it on the first call.
PyObject* table_def_type() {
    return table_def_cell.get([] { return create_class(table_def_description); });
}
PyObject* table_info_type() {
    return table_info_cell.get([] { return create_class(table_info_description); });
}
PyObject* schema_result_type() {
    return schema_result_cell.get([] { return create_class(schema_result_description); });
}

const TableSpec* table_def_value(PyObject* obj) noexcept {
    // No TableDef can exist before its class does, so an empty cell means no.
    PyObject* type = table_def_cell.peek();
    // Exact type comparison is enough because the classes carry no Py_TPFLAGS_BASETYPE, so no
    // subclass can exist.
    if (type == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(obj)) != type) return nullptr;
    return &table_def(obj);
}

PyRef new_table_info(std::uint8_t index, std::string_view name, TypeCode type_code) {
    PyObject* type = table_info_type();
    if (type == nullptr) return {};
    // The index is a uint8_t, so a TableInfo index always lies in 0..255.
    return make_object<TableInfoObject>(type, TableDef{std::string(name), type_code, index});
}

PyRef new_schema_result(const Header& header) {
    PyObject* type = schema_result_type();
    if (type == nullptr) return {};
    // make_object moves from its argument, so the caller's const header is copied first and stays
    // untouched.
    Header copy = header;
    return make_object<SchemaResultObject>(type, std::move(copy));
}

PyRef new_table_info_list(std::span<const TableDef> tables) {
    // PyList_New fills the slots with null. If building an item fails, the PyRef frees the partly
    // filled list, and list deallocation skips the null slots.
    PyRef list(PyList_New(static_cast<Py_ssize_t>(tables.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < tables.size(); ++i) {
        PyRef info = new_table_info(tables[i].index, tables[i].name, tables[i].type_code);
        if (!info) return {};
        // PyList_SET_ITEM steals the reference, hence release(); the slot is known to be empty, so
        // nothing is leaked.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), info.release());
    }
    return list;
}

}  // namespace tessera::py
