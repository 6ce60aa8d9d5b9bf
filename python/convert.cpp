// Argument conversions with their exact messages. Every conversion runs with
// the interpreter lock held, touches only its argument, and copies what it
// returns, so the core never sees a Python object.
#include "convert.hpp"

#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "classes.hpp"
#include "fetched_error.hpp"
#include "pyref.hpp"

namespace tessera::py {
namespace {

// The one TypeError text of convert_type_code, used for bool, for a non-integer, and for any value
// outside 0..255.
constexpr const char* kTypeCodeMessage = "type code must be int 0..9 or string '0'..'9', 'S', or 'D'";
// The OverflowError text for a zone count outside 0..65535.
constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// A new reference to the type's __qualname__, or empty with the lookup's exception pending.
PyRef type_qualname(PyObject* obj) {
    return PyRef(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
}

// Encodes one code point as one to four UTF-8 bytes. For example, U+00E9 takes the second branch:
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9. Surrogates never arrive here because
// quote_str diverts them.
void append_utf8(std::string& out, Py_UCS4 c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// A str as a quoted text. A lone surrogate has no UTF-8 form, so such a
// string is quoted piece by piece, each surrogate shown as \u{hex} like any
// other character that is not printable.
PyResult<std::string> quote_str(PyObject* str) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size)) {
        return quote_text(std::string_view(utf8, static_cast<std::size_t>(size)));
    }
    // Only an encoding failure points to a lone surrogate; any other error stays pending and is
    // returned.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return raised();
    PyErr_Clear();
    const Py_ssize_t length = PyUnicode_GetLength(str);
    if (length < 0) return raised();
    std::string out = "\"";
    std::string piece;
    // Drops the first and last characters of quote_text's result, its enclosing quotes, so each
    // piece joins the inside of the one pair opened above.
    auto flush = [&] {
        const std::string quoted = quote_text(piece);
        out.append(quoted, 1, quoted.size() - 2);
        piece.clear();
    };
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_ReadChar(str, i);
        if (c >= 0xD800 && c <= 0xDFFF) {
            flush();
            char hex[16];
            std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
            out += hex;
        } else {
            append_utf8(piece, c);
        }
    }
    flush();
    out.push_back('"');
    return out;
}

PyResult<std::vector<std::string>> table_names_unnamed(PyObject* obj) {
    // A str is itself a sequence of str, so without this check "abc" would become three
    // one-character names.
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "a str is not accepted as a sequence of table names");
        return raised();
    }
    if (!PySequence_Check(obj)) {
        raise_type_mismatch(obj, "Sequence");
        return raised();
    }
    std::vector<std::string> names;
    // The length only sizes the result; an object that cannot tell it is
    // still read through iteration.
    const Py_ssize_t length = PyObject_Size(obj);
    if (length < 0) {
        PyErr_Clear();
    } else {
        names.reserve(static_cast<std::size_t>(length));
    }
    PyRef iterator(PyObject_GetIter(obj));
    if (!iterator) return raised();
    // PyIter_Next returns null both at the end and on error; the check after the loop tells the
    // two apart.
    while (PyRef item{PyIter_Next(iterator.get())}) {
        if (!PyUnicode_Check(item.get())) {
            raise_type_mismatch(item.get(), "str");
            return raised();
        }
        PyResult<std::string> name = utf8_text(item.get());
        if (!name) return raised();
        names.push_back(std::move(*name));
    }
    if (PyErr_Occurred()) return raised();
    return names;
}

PyResult<std::string> path_unnamed(PyObject* obj) {
    // PyOS_FSPath also passes bytes, or a PathLike returning bytes; such a result is refused below
    // as not a str.
    PyRef path(PyOS_FSPath(obj));
    if (!path) return raised();
    if (!PyUnicode_Check(path.get())) {
        raise_type_mismatch(path.get(), "str");
        return raised();
    }
    // Characters the file-system encoding cannot represent raise here, and that exception stays
    // pending.
    PyRef encoded(PyUnicode_EncodeFSDefault(path.get()));
    if (!encoded) return raised();
    const char* data = PyBytes_AS_STRING(encoded.get());
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()));
    if (std::memchr(data, '\0', size) != nullptr) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return raised();
    }
    return std::string(data, size);
}

}  // namespace

PyObject* raise_type_mismatch(PyObject* obj, const char* target) {
    // None gets its own wording, with no "object", matching the header's description.
    if (obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", target);
        return nullptr;
    }
    PyRef name = type_qualname(obj);
    // If the qualname lookup fails, its exception is left pending instead of the TypeError.
    if (!name) return nullptr;
    PyErr_Format(PyExc_TypeError, "'%S' object is not an instance of '%s'", name.get(), target);
    return nullptr;
}

void apply_naming_rule(const char* parameter) {
    // fetch() clears the pending exception. A non-TypeError is put back unchanged by restore().
    FetchedError fetched = FetchedError::fetch();
    // Only TypeError itself is renamed; a subclass keeps its own class.
    if (fetched.type() != PyExc_TypeError) {
        fetched.restore();
        return;
    }
    const PyRef original = fetched.take_value();
    PyRef message(PyObject_Str(original.get()));
    // If str() of the original fails, that new exception is left pending and the original is
    // dropped.
    if (!message) return;
    // For example, "'int' object is not an instance of 'str'" for banner becomes "argument
    // 'banner': 'int' object is not an instance of 'str'".
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", parameter, message.get());
}

PyResult<std::string> utf8_text(PyObject* str) {
    Py_ssize_t size = 0;
    // The pointer refers to data cached inside the str, so it is copied into the returned
    // std::string.
    const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
    if (utf8 == nullptr) return raised();
    return std::string(utf8, static_cast<std::size_t>(size));
}

PyResult<std::string> convert_str(PyObject* obj, const char* parameter) {
    if (!PyUnicode_Check(obj)) {
        raise_type_mismatch(obj, "str");
        apply_naming_rule(parameter);
        return raised();
    }
    return utf8_text(obj);
}

PyResult<TypeCode> convert_type_code(PyObject* obj) {
    // bool is an int, but True as "one decimal" is far more likely a mistake.
    if (Py_IS_TYPE(obj, &PyBool_Type)) {
        PyErr_SetString(PyExc_TypeError, kTypeCodeMessage);
        return raised();
    }
    if (PyUnicode_Check(obj)) {
        const Py_ssize_t length = PyUnicode_GetLength(obj);
        if (length < 0) return raised();
        // Only a single ASCII character can name a code. "S" passes, while "10" or "é" fall
        // through to the ValueError quoting the text.
        if (length == 1) {
            const Py_UCS4 c = PyUnicode_ReadChar(obj, 0);
            if (c < 0x80) {
                if (std::optional<TypeCode> code = TypeCode::from_char(static_cast<char>(c))) return *code;
            }
        }
        PyResult<std::string> quoted = quote_str(obj);
        if (!quoted) return raised();
        PyErr_Format(PyExc_ValueError, "invalid type code %s; expected '0'..'9', 'S', or 'D'", quoted->c_str());
        return raised();
    }
    long value = -1;
    // A failed __index__ leaves value -1 with an exception pending. An overflow also sets -1,
    // which the range test below then catches.
    if (PyRef index{PyNumber_Index(obj)}) {
        int overflow = 0;
        value = PyLong_AsLongAndOverflow(index.get(), &overflow);
        if (overflow != 0) value = -1;
    }
    // Examples: 300 or -1 give the TypeError, 12 gives the precision ValueError below, and 7 gives
    // fixed(7).
    if (value < 0 || value > 255) {
        // Whatever went wrong (no __index__, __index__ raising, out of range),
        // the caller learns what a type code may be.
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, kTypeCodeMessage);
        return raised();
    }
    if (value > 9) {
        PyErr_Format(PyExc_ValueError, "invalid fixed-point precision %ld; expected 0..9", value);
        return raised();
    }
    return TypeCode::fixed(static_cast<std::uint8_t>(value));
}

PyResult<std::vector<TableSpec>> convert_tables(PyObject* obj) {
    PyRef iterator(PyObject_GetIter(obj));
    if (!iterator) return raised();
    std::vector<TableSpec> tables;
    // i counts the items only for the index shown in the error message.
    for (Py_ssize_t i = 0;; ++i) {
        PyRef item(PyIter_Next(iterator.get()));
        if (!item) {
            if (PyErr_Occurred()) return raised();
            break;
        }
        // A TableDef contributes a copy of the spec it holds.
        if (const TableSpec* def = table_def_value(item.get())) {
            tables.push_back(*def);
            continue;
        }
        // Only an exact pair with a str first is accepted; a tuple subclass also passes
        // PyTuple_Check, but a list [name, code] falls to the error below. The type code's own
        // errors pass up unchanged, without the tables[i] index.
        if (PyTuple_Check(item.get()) && PyTuple_GET_SIZE(item.get()) == 2 &&
            PyUnicode_Check(PyTuple_GET_ITEM(item.get(), 0))) {
            PyResult<std::string> name = utf8_text(PyTuple_GET_ITEM(item.get(), 0));
            if (!name) return raised();
            PyResult<TypeCode> code = convert_type_code(PyTuple_GET_ITEM(item.get(), 1));
            if (!code) return raised();
            tables.push_back(TableSpec{std::move(*name), *code});
            continue;
        }
        PyErr_Format(PyExc_TypeError, "tables[%zd] must be TableDef or a (name, type_code) tuple", i);
        return raised();
    }
    return tables;
}

PyResult<std::vector<std::string>> convert_table_names(PyObject* obj, const char* parameter) {
    PyResult<std::vector<std::string>> names = table_names_unnamed(obj);
    // Both converters raise their messages without a parameter name; the name is added only here,
    // on failure.
    if (!names) apply_naming_rule(parameter);
    return names;
}

PyResult<std::string> convert_path(PyObject* obj, const char* parameter) {
    PyResult<std::string> path = path_unnamed(obj);
    if (!path) apply_naming_rule(parameter);
    return path;
}

PyResult<ByteBuffer> convert_bytes(PyObject* obj, const char* parameter) {
    if (!PyBytes_Check(obj)) {
        raise_type_mismatch(obj, "bytes");
        apply_naming_rule(parameter);
        return raised();
    }
    ByteBuffer copy;
    // The content is copied so the result holds no reference to the bytes object.
    copy.append(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
    return copy;
}

PyResult<std::uint16_t> convert_zone_count(PyObject* obj, const char* parameter) {
    PyRef index;
    // An int, or any subclass of int including bool, is used as it is: True gives 1. Anything else
    // goes through __index__.
    if (PyLong_Check(obj)) {
        index = PyRef::borrow(obj);
    } else {
        index = PyRef(PyNumber_Index(obj));
        if (!index) {
            // Only the __index__ failure is named. The range errors below are OverflowError, which
            // the naming rule would leave alone anyway.
            apply_naming_rule(parameter);
            return raised();
        }
    }
    const long long value = PyLong_AsLongLong(index.get());
    // A value beyond the signed 64-bit range raises the interpreter's OverflowError here.
    if (value == -1 && PyErr_Occurred()) return raised();
    // For example, 65536 or -1 raise OverflowError with kOutOfRange.
    if (value < 0 || value > 65535) {
        PyErr_SetString(PyExc_OverflowError, kOutOfRange);
        return raised();
    }
    return static_cast<std::uint16_t>(value);
}

// The `threads` argument: an int of at least 1 (absent: 1). The core caps
// what it starts, so a large count costs nothing.
PyResult<unsigned> convert_threads(PyObject* obj) {
    // Only a missing argument means 1. None goes through PyNumber_Index and fails as a TypeError
    // naming "threads".
    if (obj == nullptr) return 1u;
    PyRef index(PyNumber_Index(obj));
    if (!index) {
        apply_naming_rule("threads");
        return raised();
    }
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // With the AndOverflow variant, -1 together with a pending error means some failure other than
    // overflow.
    if (count == -1 && PyErr_Occurred()) return raised();
    // A count beyond what unsigned holds, or beyond long long (overflow > 0), is capped rather
    // than refused.
    if (overflow > 0 || count > static_cast<long long>(std::numeric_limits<unsigned>::max()))
        return std::numeric_limits<unsigned>::max();
    // 0 gives "threads must be at least 1 (got 0)". %R shows the __index__ result, not the
    // original object.
    if (overflow < 0 || count < 1) {
        PyErr_Format(PyExc_ValueError, "threads must be at least 1 (got %R)", index.get());
        return raised();
    }
    return static_cast<unsigned>(count);
}

PyResult<std::optional<std::string>> convert_optional_text(PyObject* obj, const char* parameter) {
    // None and absence both give an empty optional.
    if (obj == nullptr || obj == Py_None) return std::optional<std::string>();
    PyResult<std::string> text = convert_str(obj, parameter);
    if (!text) return raised();
    return std::optional<std::string>(std::move(*text));
}

PyResult<Schema> convert_schema(PyObject* zone_count, PyObject* tables, PyObject* banner, PyObject* run_id) {
    // The default parameter name "zone_count" is used. The first failing conversion stops the
    // call, so a bad zone count hides a bad table list.
    PyResult<std::uint16_t> zones = convert_zone_count(zone_count);
    if (!zones) return raised();
    PyResult<std::optional<std::string>> banner_text = convert_optional_text(banner, "banner");
    if (!banner_text) return raised();
    PyResult<std::optional<std::string>> run_id_text = convert_optional_text(run_id, "run_id");
    if (!run_id_text) return raised();
    PyResult<std::vector<TableSpec>> specs = convert_tables(tables);
    if (!specs) return raised();
    // Each converted value is moved into the Schema, whose field order differs from the order of
    // conversion.
    return Schema{*zones, std::move(*specs), std::move(*banner_text), std::move(*run_id_text)};
}

}  // namespace tessera::py
