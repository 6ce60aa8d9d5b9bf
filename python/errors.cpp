// The exception hierarchy, the mapping of core errors onto it, and the
// internal-error exception. The classes are created once per process and
// shared by every module object, so an exception raised through one import of
// the module is caught by the classes another import exposes.
#include "errors.hpp"

#include <array>
#include <exception>
#include <new>
#include <string>

#include "fetched_error.hpp"
#include "gil.hpp"
#include "once.hpp"

namespace tessera::py {
namespace {

constexpr std::array<const char*, 5> kDottedNames = {
    "tessera.TesseraError",          "tessera.TesseraIoError",         "tessera.TesseraParseError",
    "tessera.TesseraValidationError", "tessera.TesseraWriterError",
};

OnceCell exception_cells[kDottedNames.size()];
OnceCell internal_error_cell;

// The class factory failing is not an ordinary error of the call that asked
// for the class, so its failure is reported as a broken invariant with the
// factory's own exception as the cause.
PyObject* replace_with_internal_error(const char* dotted_name) {
    PyRef cause = FetchedError::fetch().take_value();
    raise_internal_error(std::string("cannot create exception class ") + dotted_name);
    if (cause) {
        FetchedError raised = FetchedError::fetch();
        if (raised) PyException_SetCause(raised.value(), cause.release());
        raised.restore();
    }
    return nullptr;
}

}  // namespace

PyObject* exception_class(ExceptionClass which) {
    const auto i = static_cast<std::size_t>(which);
    PyObject* base = PyExc_Exception;
    if (which != ExceptionClass::base) {
        base = exception_class(ExceptionClass::base);
        if (base == nullptr) return nullptr;
    }
    return exception_cells[i].get([&]() -> PyObject* {
        PyObject* created = PyErr_NewExceptionWithDoc(kDottedNames[i], nullptr, base, nullptr);
        if (created == nullptr) return replace_with_internal_error(kDottedNames[i]);
        return created;
    });
}

PyObject* exception_class(ErrorCategory category) {
    switch (category) {
        case ErrorCategory::io: return exception_class(ExceptionClass::io);
        case ErrorCategory::parse: return exception_class(ExceptionClass::parse);
        case ErrorCategory::validation: return exception_class(ExceptionClass::validation);
        case ErrorCategory::writer: return exception_class(ExceptionClass::writer);
    }
    return raise_internal_error("error category outside the catalogue");
}

PyRef to_python_error(Error error) {
    EnsureGil held;
    if (error.is_allocation_failure()) {
        // No catalogued kind fits: the caller sees the interpreter's own class.
        const std::string text = "cannot allocate " + std::string(error.allocation_target());
        return PyRef(PyObject_CallFunction(PyExc_MemoryError, "s", text.c_str()));
    }

    PyObject* cls = exception_class(error.category());
    if (cls == nullptr) return {};
    const std::string message = error.message();
    // Texts from a file's header may hold bytes that are not UTF-8; they are
    // shown escaped rather than failing the report of the real error.
    PyRef text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace"));
    if (!text) return {};
    PyRef instance(PyObject_CallOneArg(cls, text.get()));
    if (!instance) return {};

    const std::string_view code = error.code();
    PyRef kind(PyUnicode_FromStringAndSize(code.data(), static_cast<Py_ssize_t>(code.size())));
    if (!kind || PyObject_SetAttrString(instance.get(), "kind", kind.get()) < 0) PyErr_Clear();
    const std::optional<std::uint64_t> offset = error.offset();
    PyRef offset_value = offset ? PyRef(PyLong_FromUnsignedLongLong(*offset)) : PyRef::borrow(Py_None);
    if (!offset_value || PyObject_SetAttrString(instance.get(), "offset", offset_value.get()) < 0) PyErr_Clear();
    return instance;
}

PyObject* raise_core_error(Error error) {
    PyRef instance = to_python_error(std::move(error));
    if (instance) {
        PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())));
        PyErr_Restore(type, instance.release(), nullptr);
    }
    return nullptr;
}

PyObject* internal_error_class() {
    return internal_error_cell.get([]() -> PyObject* {
        return PyErr_NewExceptionWithDoc(
            "tessera._tessera.InternalError",
            "A broken internal invariant of tessera; this is a bug, not a problem with the input.",
            PyExc_BaseException, nullptr);
    });
}

PyObject* raise_internal_error(std::string_view what) {
    // Whatever was pending is superseded by the broken invariant.
    PyErr_Clear();
    PyObject* cls = internal_error_class();
    if (cls == nullptr) return nullptr;
    PyRef text(PyUnicode_DecodeUTF8(what.data(), static_cast<Py_ssize_t>(what.size()), "backslashreplace"));
    if (text) PyErr_SetObject(cls, text.get());
    return nullptr;
}

void raise_current_cpp_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_internal_error(e.what());
    } catch (...) {
        raise_internal_error("unknown C++ exception");
    }
}

}  // namespace tessera::py
