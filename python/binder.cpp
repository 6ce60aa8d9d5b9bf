// Binding of positional and keyword arguments, with the messages callers see
// when the arguments do not fit: too many positional arguments, a keyword that
// names no parameter, a parameter given twice, required parameters missing.
#include "binder.hpp"

#include <string>

#include "errors.hpp"
#include "pyref.hpp"

namespace tessera::py {
namespace {

// Picks the verb that agrees with the count in the "given" messages: 1 gives "was", while 0 or 2
// give "were".
const char* verb(Py_ssize_t n) { return n == 1 ? "was" : "were"; }

}  // namespace

// Interns each parameter name once and caches it in interned_. A name left null by a failed intern
// is retried on the next call, and interned_ready_ is set only after every name succeeds, so later
// binds skip the loop. On failure it returns false with the Python error left set.
bool Binder::intern_names() const {
    if (interned_ready_) return true;
    for (std::size_t i = 0; i < count_; ++i) {
        if (interned_[i] != nullptr) continue;
        interned_[i] = PyUnicode_InternFromString(names_[i]);
        if (interned_[i] == nullptr) return false;
    }
    interned_ready_ = true;
    return true;
}

// Every slot is cleared first because bind_keyword and check_required read a null slot as "not
// given yet". A slot array whose size differs from the parameter count raises an internal error
// instead.
bool Binder::prepare(std::span<PyObject*> out) const {
    if (out.size() != count_) {
        raise_internal_error("argument binder given a slot array of the wrong size");
        return false;
    }
    for (PyObject*& slot : out) slot = nullptr;
    return intern_names();
}

bool Binder::bind_positional(Py_ssize_t nargs, PyObject* const* args, std::span<PyObject*> out) const {
    const auto count = static_cast<Py_ssize_t>(count_);
    // Example: with count 3, required 1 and nargs 4, the message is "takes from 1 to 3 positional
    // arguments but 4 were given".
    if (nargs > count) {
        if (required_ == count_) {
            PyErr_Format(PyExc_TypeError, "%s.%s() takes %zd positional arguments but %zd %s given", class_name_,
                         function_name_, count, nargs, verb(nargs));
        } else {
            PyErr_Format(PyExc_TypeError, "%s.%s() takes from %zu to %zd positional arguments but %zd %s given",
                         class_name_, function_name_, required_, count, nargs, verb(nargs));
        }
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
    return true;
}

bool Binder::bind_keyword(PyObject* keyword, PyObject* value, std::span<PyObject*> out) const {
    std::size_t found = count_;
    // Keywords passed in a call are usually the interned strings themselves, so pointer identity
    // finds most matches without comparing any text.
    for (std::size_t i = 0; i < count_; ++i) {
        if (keyword == interned_[i]) {
            found = i;
            break;
        }
    }
    // A str keyword that is equal to a name but not the same object is matched here by its text.
    // Keywords that are not str skip this and are reported as unexpected.
    if (found == count_ && PyUnicode_Check(keyword)) {
        for (std::size_t i = 0; i < count_; ++i) {
            if (PyUnicode_CompareWithASCIIString(keyword, names_[i]) == 0) {
                found = i;
                break;
            }
        }
    }
    if (found == count_) {
        // '%U' needs a str, so any other keyword object is rendered through its str() with '%S'.
        if (PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%s.%s() got an unexpected keyword argument '%U'", class_name_,
                         function_name_, keyword);
        } else {
            PyErr_Format(PyExc_TypeError, "%s.%s() got an unexpected keyword argument '%S'", class_name_,
                         function_name_, keyword);
        }
        return false;
    }
    // A slot already filled, by a positional argument or an earlier keyword, means the parameter
    // was given twice.
    if (out[found] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s.%s() got multiple values for argument '%s'", class_name_, function_name_,
                     names_[found]);
        return false;
    }
    // No new reference is taken, so the slot borrows the caller's object.
    out[found] = value;
    return true;
}

bool Binder::check_required(std::span<PyObject*> out) const {
    std::size_t missing = 0;
    // Only the first required_ parameters are required.
    for (std::size_t i = 0; i < required_; ++i) missing += out[i] == nullptr;
    if (missing == 0) return true;

    // 'a' / 'a' and 'b' / 'a', 'b', and 'c'
    std::string names;
    std::size_t listed = 0;
    for (std::size_t i = 0; i < required_; ++i) {
        if (out[i] != nullptr) continue;
        // Example: with 3 missing the list reads "'a', 'b', and 'c'"; with 2 missing it reads "'a'
        // and 'b'", with no comma.
        if (listed > 0) {
            if (missing > 2) names += ",";
            names += listed + 1 == missing ? " and " : " ";
        }
        names += '\'';
        names += names_[i];
        names += '\'';
        ++listed;
    }
    PyErr_Format(PyExc_TypeError, "%s.%s() missing %zu required positional %s: %s", class_name_, function_name_,
                 missing, missing == 1 ? "argument" : "arguments", names.c_str());
    return false;
}

// Vectorcall form: keyword values follow the nargs positional values in args, and their names sit
// in kwnames. The value of keyword i is therefore args[nargs + i].
bool Binder::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out) const {
    if (!prepare(out)) return false;
    if (!bind_positional(nargs, args, out)) return false;
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            if (!bind_keyword(PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out)) return false;
        }
    }
    return check_required(out);
}

bool Binder::bind(PyObject* args, PyObject* kwargs, std::span<PyObject*> out) const {
    if (!prepare(out)) return false;
    // The tuple's item array serves as the positional array. For an empty tuple nargs is 0, so
    // nothing is read from it.
    if (!bind_positional(PyTuple_GET_SIZE(args), &PyTuple_GET_ITEM(args, 0), out)) return false;
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *keyword, *value;
        while (PyDict_Next(kwargs, &pos, &keyword, &value)) {
            if (!bind_keyword(keyword, value, out)) return false;
        }
    }
    return check_required(out);
}

}  // namespace tessera::py
