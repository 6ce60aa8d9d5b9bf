// Conversions of Python arguments into core values, shared by every callable
// so that a bad argument is reported with the same exception and message
// wherever it is passed. Each returns the value, or PyError with a Python
// exception pending. Conversions of named parameters apply the naming rule:
// a TypeError becomes TypeError("argument '{parameter}': {message}"), any
// other exception passes unchanged.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "buffer.hpp"
#include "schema.hpp"
#include "type_code.hpp"

namespace tessera::py {

// A Python exception is pending; the caller returns its failure value.
struct PyError {};
template <class T>
using PyResult = std::expected<T, PyError>;
inline std::unexpected<PyError> raised() { return std::unexpected(PyError{}); }

// TypeError "'{type}' object is not an instance of '{target}'" ("'None' is
// not an instance of '{target}'" for None). Always returns nullptr.
PyObject* raise_type_mismatch(PyObject* obj, const char* target);

// Applies the naming rule to the pending exception, if it is a TypeError.
void apply_naming_rule(const char* parameter);

// The UTF-8 text of a str (no type check; an unencodable str, one holding a
// lone surrogate, fails with the interpreter's UnicodeEncodeError).
PyResult<std::string> utf8_text(PyObject* str);

// A str argument as UTF-8 text; anything else is a type mismatch with target
// "str", under the naming rule.
PyResult<std::string> convert_str(PyObject* obj, const char* parameter);

// int 0..9 or a one-character str '0'..'9', 'S', 'D'. No naming rule.
PyResult<TypeCode> convert_type_code(PyObject* obj);

// Any iterable of TableDef objects or (name, type_code) tuples, in order.
// No naming rule.
PyResult<std::vector<TableSpec>> convert_tables(PyObject* obj);

// Any sequence (not a str) of str, in order, duplicates kept.
PyResult<std::vector<std::string>> convert_table_names(PyObject* obj, const char* parameter = "table_names");

// str or os.PathLike giving a str, encoded with the file-system encoding.
// Refuses a path with an embedded NUL (ValueError), which the operating
// system would otherwise silently cut short.
PyResult<std::string> convert_path(PyObject* obj, const char* parameter = "path");

// A private copy of a bytes object's content (subclasses allowed).
PyResult<ByteBuffer> convert_bytes(PyObject* obj, const char* parameter = "bytes");

// An int (bool included) or an object with __index__, in 0..65535. Outside
// that range: OverflowError "out of range integral type conversion attempted"
// (beyond the signed 64-bit range the interpreter's OverflowError). Also the
// conversion of origin and destination arguments.
PyResult<std::uint16_t> convert_zone_count(PyObject* obj, const char* parameter = "zone_count");

// The `threads` argument of reads and writes: an int (or __index__) of at
// least 1, else ValueError "threads must be at least 1 (got {value})";
// absent: 1; a count beyond an unsigned int is held there.
PyResult<unsigned> convert_threads(PyObject* obj);

// nullptr (argument not given) or None: absent; a str: its text.
PyResult<std::optional<std::string>> convert_optional_text(PyObject* obj, const char* parameter);

// The schema arguments of every call that makes a header, converted in the
// order zone_count, banner, run_id, tables: a malformed table list is
// reported before a zone count outside 1..32000, which only the core checks.
PyResult<Schema> convert_schema(PyObject* zone_count, PyObject* tables, PyObject* banner, PyObject* run_id);

}  // namespace tessera::py
