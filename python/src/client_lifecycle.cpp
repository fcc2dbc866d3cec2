// ZELKClient: starting and stopping, the context manager, queued errors and
// telemetry.

#include "client_object.hpp"
#include "records.hpp"

namespace zelk::py {

namespace {
// All three context-manager values are required, and the body never reads them.
constexpr const char* EXIT_PARAMS[] = {"_exc_type", "_exc_value", "_traceback"};
constexpr FunctionDesc EXIT_DESC{"ZELKClient", "__exit__", EXIT_PARAMS, 3};

// No parameter is required; block defaults to False in the body.
constexpr const char* GET_DATA_PACKETS_PARAMS[] = {"block"};
constexpr FunctionDesc GET_DATA_PACKETS_DESC{"ZELKClient", "get_data_packets", GET_DATA_PACKETS_PARAMS, 0};
}  // namespace

PyObject* client_ensure_ok(PyObject* self, PyObject*) {
    // Exclusive: taking a failed stream's error joins its thread and drops
    // the handle.
    return bound_method<ClientNative>(self, Access::Exclusive, [](ClientNative& c) -> PyResult<PyObject*> {
        ZCHECK(from_client(c.client->ensure_ok()));
        return new_none();
    });
}

PyObject* client_start(PyObject* self, PyObject*) {
    // Takes the exclusive borrow, so a second client method cannot hold it while start runs.
    return bound_method<ClientNative>(self, Access::Exclusive, [](ClientNative& c) -> PyResult<PyObject*> {
        ZCHECK(from_client(c.client->start()));
        return new_none();
    });
}

PyObject* client_stop(PyObject* self, PyObject*) {
    return bound_method<ClientNative>(self, Access::Exclusive, [](ClientNative& c) -> PyResult<PyObject*> {
        // Runs stop detached from the interpreter so other Python threads can go on while it
        // blocks; its outcome is not reported.
        detached([&] { c.client->stop(); });
        return new_none();
    });
}

PyObject* client_is_running(PyObject* self, PyObject*) {
    // A shared borrow is enough for this read of the client's state.
    return bound_method<ClientNative>(self, Access::Shared,
                                      [](ClientNative& c) -> PyResult<PyObject*> { return new_bool(c.client->is_running()); });
}

PyObject* client_enter(PyObject* self, PyObject*) {
    // ExclusiveOrInternal, like __exit__. The lambda captures by reference because it returns self
    // with a new reference: the with statement binds the return value of __enter__.
    return bound_method<ClientNative>(self, Access::ExclusiveOrInternal, [&](ClientNative& c) -> PyResult<PyObject*> {
        ZCHECK(from_client(c.client->start()));
        return Py_NewRef(self);
    });
}

PyObject* client_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return bound_method<ClientNative, 3>(self, EXIT_DESC, args, nargs, kwnames, Access::ExclusiveOrInternal,
                                         [](ClientNative& c, auto&) -> PyResult<PyObject*> {
                                             // The log replay is stopped first, with cancel_device
                                             // and block both true, so its thread is joined before
                                             // the client itself stops.
                                             detached([&] {
                                                 // Nobody here is told of the stream's outcome: a failed
                                                 // stream's error waits for the next check.
                                                 auto joined = c.client->stop_mock_log_stream(true, true);
                                                 // leave_queued keeps the joined result inside the
                                                 // client, so a stream error surfaces at a later
                                                 // ensure_ok or request and not from __exit__.
                                                 if (joined) c.client->leave_queued(*joined);
                                                 c.client->stop();
                                             });
                                             // Returning None, a false value, lets any exception
                                             // from the with block propagate.
                                             return new_none();
                                         });
}

PyObject* client_get_data_packets(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return bound_method<ClientNative, 1>(
        self, GET_DATA_PACKETS_DESC, args, nargs, kwnames, Access::Exclusive,
        [](ClientNative& c, auto& a) -> PyResult<PyObject*> {
            ZTRY(block, a.boolean(0, false));
            // A signal handler that raises during the wait ends the call with
            // its exception, and nothing is taken.
            ZTRY(records, from_client(detached_wait([&](WaitCheck* check) {
                     // Only a blocking call waits, and it waits for c.timeout, the port time-out
                     // given to the constructor (0.1 s by default). A non-blocking call passes no
                     // Timeout at all.
                     const auto wait = block ? std::optional<Timeout>(Timeout(c.timeout, check)) : std::nullopt;
                     return c.client->get_data_packets(wait);
                 })));
            // The records taken are turned into a Python list.
            return data_packets_to_list(records);
        });
}

}  // namespace zelk::py
