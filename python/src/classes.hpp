#pragma once
// Class objects and instances: the once-initialised cells that hold the
// module and its seven classes, heap types built from specs, native values
// placed inside Python objects, and the frame of methods on objects that
// belong to one thread (ZELKClient, MockDeviceHandle).

#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <new>
#include <vector>

#include "binding.hpp"
#include "lifetime.hpp"

namespace zelk::py {

// ---------------------------------------------------------------- once cells

// Holds one Python object for one lifetime of the interpreter, built by the
// first caller. Callers that arrive during the build wait for it detached
// from the interpreter; a failed build leaves the cell empty for the next
// caller.
class PyOnceCell final : LifetimeBound {
public:
    // A borrowed reference to the held object. `build` returns a new reference.
    template <class Build>
    PyResult<PyObject*> get_or_init(Build&& build) {
        if (PyObject* value = value_.load(std::memory_order_acquire)) return value;
        const std::uint64_t me = current_thread_number();
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (PyObject* value = value_.load(std::memory_order_acquire)) return value;
                if (!building_) {
                    building_ = true;
                    builder_ = me;
                    break;
                }
                if (builder_ == me) return fail(PyError::internal("a class was needed while it was being built"));
            }
            Detached away;
            std::unique_lock lock(mutex_);
            built_.wait(lock, [&] { return !building_; });
        }
        PyResult<PyObject*> made = build();
        {
            std::lock_guard lock(mutex_);
            building_ = false;
            if (made) value_.store(made.value(), std::memory_order_release);
        }
        built_.notify_all();
        return made;
    }

    PyObject* peek() const { return value_.load(std::memory_order_acquire); }

private:
    void forget() noexcept override { value_.store(nullptr, std::memory_order_release); }

    std::atomic<PyObject*> value_{nullptr};
    std::mutex mutex_;
    std::condition_variable built_;
    bool building_ = false;
    std::uint64_t builder_ = 0;
};

// One class cell: the type, built by `build` on first need.
class TypeCell {
public:
    explicit TypeCell(PyResult<PyObject*> (*build)()) : build_(build) {}
    PyResult<PyTypeObject*> get() {
        ZTRY(type, cell_.get_or_init(build_));
        return reinterpret_cast<PyTypeObject*>(type);
    }
    // The type once built, else null; never builds.
    PyTypeObject* peek() const { return reinterpret_cast<PyTypeObject*>(cell_.peek()); }

private:
    PyResult<PyObject*> (*build_)();
    PyOnceCell cell_;
};

// The seven classes, in the order the module adds them.
PyResult<PyTypeObject*> client_type();
PyResult<PyTypeObject*> mock_device_handle_type();
PyResult<PyTypeObject*> data_packet_type();
PyResult<PyTypeObject*> device_protocol_type();
PyResult<PyTypeObject*> device_info_type();
PyResult<PyTypeObject*> device_config_type();
PyResult<PyTypeObject*> calibration_values_type();

// A heap type "builtins.<name>" derived from object: not subclassable, no
// instance dict or weak references, no cycle collection. A class without a
// constructor cannot be instantiated from Python; an empty doc gives no doc slot.
struct HeapTypeSpec {
    const char* full_name;  // "builtins.<Name>"; must outlive the type
    int basic_size;
    bool instantiable;
    const char* doc;
    std::initializer_list<PyType_Slot> slots;
};
PyResult<PyObject*> make_heap_type(const HeapTypeSpec& spec);

// ---------------------------------------------------------------- instances

// A Python object whose body is one native value, constructed in place.
template <class Native>
struct Instance {
    PyObject_HEAD
    Native native;
};

template <class Native>
Native& native_of(PyObject* object) {
    return reinterpret_cast<Instance<Native>*>(object)->native;
}

// A new object of `type` holding `value`, allocated through the type's slot.
template <class Native>
PyResult<PyObject*> new_instance(PyTypeObject* type, Native&& value) {
    static_assert(std::is_nothrow_move_constructible_v<Native>);
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) return fail(PyError::pending());
    new (&native_of<Native>(object)) Native(std::move(value));
    return object;
}

// Frees the memory of an object of a heap type and drops its reference on
// the type, after the native value was dealt with.
inline void free_instance(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    type->tp_free(object);
    Py_DECREF(type);
}

// The release slot of a class whose native value owns no Python object.
template <class Native>
void release_instance(PyObject* object) {
    native_of<Native>(object).~Native();
    free_instance(object);
}

// The release slot of a thread-bound class: on the owner thread the native
// value is dropped (detached: a client joins its threads); on any other the
// release is reported and the native value is left alone.
template <class Native>
void release_bound_instance(PyObject* object) {
    Native& native = native_of<Native>(object);
    if (native.bound.owned_by_caller()) {
        Detached away;
        native.~Native();
    } else {
        report_foreign_release(object, Native::PATH);
    }
    free_instance(object);
}

// ---------------------------------------------------------------- the frame

enum class Access { Shared, Exclusive, ExclusiveOrInternal };

// `self` checked against the class, then the owner-thread check.
template <class Native>
PyResult<Native*> bound_self(PyObject* self) {
    ZTRY(type, Native::type());
    if (!PyObject_TypeCheck(self, type)) return fail(PyError::cast_failure(self, Native::NAME));
    Native& native = native_of<Native>(self);
    ZCHECK(native.bound.check_owner(Native::PATH));
    return &native;
}

inline PyResult<Borrow> take_borrow(Access access, BorrowFlag& flag) {
    switch (access) {
        case Access::Shared: return Borrow::shared(flag);
        case Access::Exclusive: return Borrow::exclusive(flag);
        case Access::ExclusiveOrInternal: return Borrow::exclusive_or_internal(flag);
    }
    return Borrow::exclusive(flag);
}

// A method without parameters on a thread-bound object: self check, owner
// check, borrow, then `body(native)`.
template <class Native, class Body>
PyObject* bound_method(PyObject* self, Access access, Body&& body) {
    return entry([&]() -> PyResult<PyObject*> {
        ZTRY(native, bound_self<Native>(self));
        ZTRY(borrow, take_borrow(access, native->bound.borrow));
        return body(*native);
    });
}

// A fast-call method with parameters: argument matching first, then as
// above; `body(native, arguments)` converts the arguments it needs in order.
template <class Native, std::size_t N, class Body>
PyObject* bound_method(PyObject* self, const FunctionDesc& desc, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, Access access, Body&& body) {
    return entry([&]() -> PyResult<PyObject*> {
        Arguments<N> arguments(desc);
        ZCHECK(arguments.match(args, nargs, kwnames));
        ZTRY(native, bound_self<Native>(self));
        ZTRY(borrow, take_borrow(access, native->bound.borrow));
        return body(*native, arguments);
    });
}

// A function without self (a constructor, a static method).
template <std::size_t N, class Body>
PyObject* free_function(const FunctionDesc& desc, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        Body&& body) {
    return entry([&]() -> PyResult<PyObject*> {
        Arguments<N> arguments(desc);
        ZCHECK(arguments.match(args, nargs, kwnames));
        return body(arguments);
    });
}

}  // namespace zelk::py
