// MockDeviceHandle: a test script's hold on the board side of a simulated port.

#include "client_object.hpp"

namespace zelk::py {

namespace {

// The parameter names in positional order. The lambdas read arguments by these indexes (0 and 1),
// so reordering the names changes which argument each accessor reads.
constexpr const char* INJECT_PARAMS[] = {"identifier", "payload"};
constexpr FunctionDesc INJECT_DESC{"MockDeviceHandle", "inject_response", INJECT_PARAMS, 2};

constexpr const char* WAIT_PARAMS[] = {"timeout_seconds"};
constexpr FunctionDesc WAIT_DESC{"MockDeviceHandle", "wait_for_command_identifier", WAIT_PARAMS, 1};

// Takes identifier as an unsigned 16-bit value and payload as bytes, passes both to the simulated
// device's inject_response under shared access to the handle, and returns None.
PyObject* inject_response(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return bound_method<HandleNative, 2>(self, INJECT_DESC, args, nargs, kwnames, Access::Shared,
                                         [](HandleNative& h, auto& a) -> PyResult<PyObject*> {
                                             // ZTRY returns at once with the conversion's error,
                                             // so the device is not touched when either argument
                                             // is rejected.
                                             ZTRY(identifier, a.u16(0));
                                             ZTRY(payload, a.payload_bytes(1));
                                             h.device->inject_response(identifier, payload);
                                             return new_none();
                                         });
}

// Waits up to timeout_seconds for the board side to receive a command. It returns that command's
// identifier as an int, or None when the wait yields none.
PyObject* wait_for_command_identifier(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return bound_method<HandleNative, 1>(
        self, WAIT_DESC, args, nargs, kwnames, Access::Shared, [](HandleNative& h, auto& a) -> PyResult<PyObject*> {
            ZTRY(seconds, a.f64(0));
            // to_duration can reject the seconds value, in which case no wait starts.
            ZTRY(timeout, to_duration(seconds));
            // The device's wait receives the WaitCheck that detached_wait supplies. from_client
            // turns the client-side result into a PyResult, so a failure returns here.
            ZTRY(identifier, from_client(detached_wait([&](WaitCheck* check) {
                     return h.device->wait_for_command_identifier(timeout, check);
                 })));
            if (!identifier) return new_none();
            return owned(PyLong_FromLong(*identifier));
        });
}

// Both methods use the fastcall-with-keywords convention. The cast through a plain function
// pointer lets the four-argument functions sit in the PyCFunction field.
PyMethodDef handle_methods[] = {
    {"inject_response", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(inject_response)),
     METH_FASTCALL | METH_KEYWORDS, ZELK_DOC("inject_response($self, identifier, payload)", "")},
    {"wait_for_command_identifier",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wait_for_command_identifier)),
     METH_FASTCALL | METH_KEYWORDS, ZELK_DOC("wait_for_command_identifier($self, timeout_seconds)", "")},
    {nullptr, nullptr, 0, nullptr},
};

// Only the release slot and the method table are supplied. Instances are released through
// release_bound_instance.
PyResult<PyObject*> build_handle_type() {
    return make_heap_type({
        "builtins.MockDeviceHandle",
        sizeof(Instance<HandleNative>),
        false,
        nullptr,
        {
            {Py_tp_dealloc, reinterpret_cast<void*>(release_bound_instance<HandleNative>)},
            {Py_tp_methods, handle_methods},
        },
    });
}

// Holds the class that build_handle_type makes. As a class cell it is among the lifetime-bound
// holders, so a later interpreter lifetime builds its own class.
TypeCell handle_cell(build_handle_type);

}  // namespace

PyResult<PyTypeObject*> mock_device_handle_type() { return handle_cell.get(); }

}  // namespace zelk::py
