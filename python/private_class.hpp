// The pieces the module's private classes (_RowReader, _RowWriter, _Stack)
// are made of, so that each method is only its body: one template binds the
// arguments with the class's Binder, checks the receiver, keeps a second
// caller out while the first has the lock released, and turns C++ exceptions
// into Python ones; another does the same for properties, and a third for
// static methods.
//
// An instance type `Object` is a PyObject_HEAD followed by its C++ `state`
// (of type `Object::State`), with the class's bare name `kName` and the
// once-only cell `cell` that holds the class object. The state is
// constructed in place when the instance is made and destroyed in its
// dealloc. The classes are immutable (no attribute of them can be set or
// deleted from Python) and cannot be subclassed; those whose state holds
// Python objects also take part in garbage collection, so that a cycle
// through such an object can be collected.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

#include "binder.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "once.hpp"

namespace tessera::py {

// The flags of a private class: no subclassing, and no attribute assignment
// on the class, which is shared by every interpreter state of the process.
inline constexpr unsigned long kPrivateClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

// A METH_FASTCALL | METH_KEYWORDS callable as a method table entry's function.
template <auto F>
PyCFunction fastcall() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// One user of an object at a time; a second one fails at once with
// RuntimeError "Already borrowed" instead of waiting with the lock held.
class Busy {
public:
    explicit Busy(std::atomic<bool>& flag) noexcept : flag_(&flag) {
        if (flag.exchange(true, std::memory_order_acquire)) {
            flag_ = nullptr;
            PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        }
    }
    ~Busy() {
        if (flag_ != nullptr) flag_->store(false, std::memory_order_release);
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    explicit operator bool() const noexcept { return flag_ != nullptr; }

private:
    std::atomic<bool>* flag_;
};

// Whether a member runs alone on its object (the state has a `busy` flag)
// or beside others: only members that read what never changes after
// construction run beside a call that has the lock released.
enum class Use : std::uint8_t { alone, beside };

template <class Object>
Object* as_object(PyObject* self) noexcept {
    return reinterpret_cast<Object*>(self);
}

// The state of `self` as the receiver of `member`, or nullptr with the
// TypeError of a descriptor applied to another type.
template <class Object>
typename Object::State* state_of(PyObject* self, const char* member) {
    // The class cannot be subclassed, so an instance has exactly this type.
    PyObject* type = Object::cell.peek();
    if (self != nullptr && type != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(self)) == type)
        return &as_object<Object>(self)->state;
    raise_wrong_receiver(self, Object::kName, member);
    return nullptr;
}

template <class Object, Use use, class Body>
PyObject* run_on(typename Object::State& state, Body&& body) {
    if constexpr (use == Use::alone) {
        Busy busy(state.busy);
        if (!busy) return nullptr;
        return body();
    } else {
        return body();
    }
}

// An instance method: `body(State&, std::span<PyObject*> arguments)`, the
// arguments bound by `binder` (nullptr for an optional one not given).
template <class Object, const Binder& binder, auto body, Use use = Use::alone>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, Binder::kMaxParameters> slots{};
        const std::span<PyObject*> arg(slots.data(), binder.parameter_count());
        if (!binder.bind(args, nargs, kwnames, arg)) return nullptr;
        typename Object::State* state = state_of<Object>(self, binder.function_name());
        if (state == nullptr) return nullptr;
        return run_on<Object, use>(*state, [&] { return body(*state, arg); });
    });
}

// A static method: `body(std::span<PyObject*> arguments)`.
template <const Binder& binder, auto body>
PyObject* static_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&]() -> PyObject* {
        std::array<PyObject*, Binder::kMaxParameters> slots{};
        const std::span<PyObject*> arg(slots.data(), binder.parameter_count());
        if (!binder.bind(args, nargs, kwnames, arg)) return nullptr;
        return body(arg);
    });
}

// A read-only property `body(State&)`; the closure is the property's name.
template <class Object, auto body, Use use>
PyObject* getter(PyObject* self, void* closure) {
    return guard([&]() -> PyObject* {
        typename Object::State* state = state_of<Object>(self, static_cast<const char*>(closure));
        if (state == nullptr) return nullptr;
        return run_on<Object, use>(*state, [&] { return body(*state); });
    });
}

template <class Object, auto body, Use use = Use::beside>
constexpr PyGetSetDef property(const char* name) {
    return {name, getter<Object, body, use>, nullptr, "", const_cast<char*>(name)};
}

// A new instance of `type` with its state default-constructed.
template <class Object>
PyRef new_instance(PyTypeObject* type) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return {};
    try {
        new (&as_object<Object>(self)->state) typename Object::State();
    } catch (...) {
        // The instance never held a state: nothing but its memory to give back.
        if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
        type->tp_free(self);
        Py_DECREF(type);
        throw;
    }
    return PyRef(self);
}

// tp_dealloc: leaves the collector's view first, so that no traversal sees
// a state being destroyed, then destroys the state (dropping its references
// may run Python code), frees the object and drops its class.
template <class Object>
void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
    std::destroy_at(&as_object<Object>(self)->state);
    type->tp_free(self);
    Py_DECREF(type);
}

// The class object of `Object` (borrowed), built from `description` on
// first request; nullptr with an exception set.
template <class Object>
PyObject* class_object(PyType_Spec& description) {
    return Object::cell.get([&]() -> PyObject* { return create_class(description); });
}

}  // namespace tessera::py
