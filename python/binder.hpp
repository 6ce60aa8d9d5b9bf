// The argument binder shared by every callable of the module. A Binder is a
// table of parameter names (the first `required` of them required, the rest
// optional); binding maps positional and keyword arguments onto it, accepting
// every parameter by position or by keyword (the "/" of the published
// signatures is documentation only), and words every binding failure in one
// place, naming the callable as "{Class}.{name}()".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>

namespace tessera::py {

class Binder {
public:
    static constexpr std::size_t kMaxParameters = 8;

    // Static tables only: the strings must outlive the binder.
    constexpr Binder(const char* class_name, const char* function_name,
                     std::initializer_list<const char*> parameters, std::size_t required)
        : class_name_(class_name), function_name_(function_name), count_(parameters.size()), required_(required) {
        std::size_t i = 0;
        for (const char* name : parameters) names_[i++] = name;
    }
    Binder(const Binder&) = delete;
    Binder& operator=(const Binder&) = delete;

    const char* function_name() const { return function_name_; }
    std::size_t parameter_count() const { return count_; }
    const char* parameter_name(std::size_t i) const { return names_[i]; }

    // Binds a METH_FASTCALL | METH_KEYWORDS (vectorcall) argument list. On
    // success every slot of `out` (one per parameter, in table order) holds the
    // borrowed argument, or nullptr for an optional parameter not given.
    // On failure a TypeError is set and false returned.
    [[nodiscard]] bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            std::span<PyObject*> out) const;

    // The same for a tp_new/tp_init style call: a tuple and a dict (or nullptr).
    [[nodiscard]] bool bind(PyObject* args, PyObject* kwargs, std::span<PyObject*> out) const;

private:
    bool intern_names() const;
    bool prepare(std::span<PyObject*> out) const;
    bool bind_positional(Py_ssize_t nargs, PyObject* const* args, std::span<PyObject*> out) const;
    bool bind_keyword(PyObject* keyword, PyObject* value, std::span<PyObject*> out) const;
    bool check_required(std::span<PyObject*> out) const;

    const char* class_name_;
    const char* function_name_;
    std::array<const char*, kMaxParameters> names_{};
    std::size_t count_;
    std::size_t required_;
    // Interned names, made on first use under the interpreter lock and kept for
    // the life of the process; keyword names a caller spells in source are
    // interned too, so most lookups end at a pointer comparison.
    mutable std::array<PyObject*, kMaxParameters> interned_{};
    mutable bool interned_ready_ = false;
};

}  // namespace tessera::py
