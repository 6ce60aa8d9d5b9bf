// How failures reach Python. Core errors become instances of the module's
// exception hierarchy (TesseraError and one subclass per error category)
// carrying the error's code as `kind` and its byte position as `offset`.
// Broken internal invariants become InternalError, which derives from
// BaseException so that no `except Exception` handler hides a bug, and C++
// exceptions escaping a callable are turned into Python exceptions by guard().
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "pyref.hpp"

namespace tessera::py {

enum class ExceptionClass : std::uint8_t { base, io, parse, validation, writer };

inline constexpr const char* kTesseraErrorDoc =
    "Base exception for tessera parse, validation, and write failures.";

// The exception class (borrowed), created once per process on first request;
// a subclass request first requests TesseraError. nullptr with an exception
// set when creation fails.
PyObject* exception_class(ExceptionClass which);
PyObject* exception_class(ErrorCategory category);

// A normalised exception instance for a core error: the class of the error's
// category, the message as its only argument, `kind` and `offset` set (a
// failure setting them is swallowed). An allocation failure becomes a
// MemoryError instead. Takes the interpreter lock when the calling thread
// does not hold it; using or dropping the result needs the lock, though.
// Empty with an exception set when the instance cannot be built.
PyRef to_python_error(Error error);

// Sets to_python_error(error) as the pending exception. Always returns nullptr,
// so that a callable can end with `return raise_core_error(...)`.
PyObject* raise_core_error(Error error);

// tessera._tessera.InternalError (borrowed), derived directly from BaseException.
PyObject* internal_error_class();

// Sets InternalError(what) as the pending exception. Always returns nullptr.
PyObject* raise_internal_error(std::string_view what);

// Sets a Python exception for the C++ exception being handled: std::bad_alloc
// becomes MemoryError, anything else InternalError. Call only from a handler.
void raise_current_cpp_exception() noexcept;

// Runs a callable's body so that no C++ exception escapes into the
// interpreter: an exception becomes a Python one and the body's failure value
// (nullptr for pointers, -1 for integers) is returned.
template <class Body>
auto guard(Body&& body) noexcept -> std::invoke_result_t<Body> {
    using R = std::invoke_result_t<Body>;
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        raise_current_cpp_exception();
    }
    if constexpr (std::is_pointer_v<R>) {
        return nullptr;
    } else {
        static_assert(std::is_integral_v<R>, "guard() serves callables returning pointers or integers");
        return static_cast<R>(-1);
    }
}

}  // namespace tessera::py
