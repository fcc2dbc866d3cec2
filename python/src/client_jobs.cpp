// ZELKClient: the two longer jobs, replaying a recorded log in mock mode and
// the magnetometer calibration run.

#include "client_object.hpp"

namespace zelk::py {

namespace {

constexpr const char* START_MOCK_LOG_STREAM_PARAMS[] = {"log_path",   "realtime", "speed", "chunk_size",
                                                        "start_timeout_seconds", "cancel_on_finish"};
constexpr FunctionDesc START_MOCK_LOG_STREAM_DESC{"ZELKClient", "start_mock_log_stream",
                                                  START_MOCK_LOG_STREAM_PARAMS, 1};

constexpr const char* STOP_MOCK_LOG_STREAM_PARAMS[] = {"cancel_device", "block"};
constexpr FunctionDesc STOP_MOCK_LOG_STREAM_DESC{"ZELKClient", "stop_mock_log_stream", STOP_MOCK_LOG_STREAM_PARAMS,
                                                 0};

constexpr const char* CALIBRATION_PARAMS[] = {"collection_duration_seconds", "apply_timeout_seconds"};
constexpr FunctionDesc CALIBRATION_DESC{"ZELKClient", "run_and_apply_magnetometer_calibration", CALIBRATION_PARAMS,
                                        1};

}  // namespace

PyObject* client_start_mock_log_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return bound_method<ClientNative, 6>(
        self, START_MOCK_LOG_STREAM_DESC, args, nargs, kwnames, Access::Exclusive,
        [](ClientNative& c, auto& a) -> PyResult<PyObject*> {
            ZTRY(log_path, a.text(0));
            ZTRY(realtime, a.boolean(1, true));
            ZTRY(speed, a.f64(2, 1.0));
            ZTRY(chunk_size, a.u64(3, DEFAULT_CHUNK_SIZE));
            ZTRY(start_seconds, a.f64(4, DEFAULT_TIMEOUT_SECONDS));
            ZTRY(cancel_on_finish, a.boolean(5, true));
            ZCHECK(from_client(c.client->ensure_ok()));
            ZTRY(start_timeout, to_duration(start_seconds));
            // The stream thread caps its read buffer itself, so any count fits.
            const std::size_t chunk = static_cast<std::size_t>(chunk_size);
            // A signal handler that raises during the acknowledgement wait
            // ends the call as a time-out would, with the handler's exception.
            ZCHECK(from_client(detached_wait([&](WaitCheck* check) {
                return c.client->start_mock_log_stream(std::string(log_path), realtime, speed, chunk,
                                                       Timeout(start_timeout, check), cancel_on_finish);
            })));
            return new_none();
        });
}

PyObject* client_stop_mock_log_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return bound_method<ClientNative, 2>(
        self, STOP_MOCK_LOG_STREAM_DESC, args, nargs, kwnames, Access::Exclusive,
        [](ClientNative& c, auto& a) -> PyResult<PyObject*> {
            ZTRY(cancel_device, a.boolean(0, true));
            ZTRY(block, a.boolean(1, true));
            auto joined = detached([&] { return c.client->stop_mock_log_stream(cancel_device, block); });
            if (!joined) return new_none();
            ZTRY(frames, from_client(std::move(*joined)));
            return owned(PyLong_FromUnsignedLongLong(frames));
        });
}

PyObject* client_is_mock_log_streaming(PyObject* self, PyObject*) {
    return bound_method<ClientNative>(self, Access::Shared, [](ClientNative& c) -> PyResult<PyObject*> {
        return new_bool(c.client->is_mock_log_streaming());
    });
}

PyObject* client_run_and_apply_magnetometer_calibration(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                        PyObject* kwnames) {
    return bound_method<ClientNative, 2>(
        self, CALIBRATION_DESC, args, nargs, kwnames, Access::Exclusive,
        [](ClientNative& c, auto& a) -> PyResult<PyObject*> {
            ZTRY(collection_seconds, a.f64(0));
            ZTRY(apply_seconds, a.f64(1, DEFAULT_TIMEOUT_SECONDS));
            ZCHECK(from_client(c.client->ensure_ok()));
            ZTRY(collection, to_duration(collection_seconds));
            ZTRY(apply_timeout, to_duration(apply_seconds));
            // A signal handler that raises before the fit is over abandons
            // the run: nothing is printed or sent to the board. One that
            // raises during the acknowledgement wait ends only the wait: the
            // line is out and the board has the command.
            ZTRY(accepted, from_client(detached_wait([&](WaitCheck* check) {
                     return c.client->run_and_apply_magnetometer_calibration(Timeout(collection, check),
                                                                             Timeout(apply_timeout, check));
                 })));
            if (!accepted) return new_none();
            return new_bool(*accepted);
        });
}

}  // namespace zelk::py
