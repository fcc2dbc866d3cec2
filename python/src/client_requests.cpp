// ZELKClient: the requests that ask the board for something and wait for its
// answer. Each converts its arguments, runs one DeviceClient request detached
// from the interpreter, and turns the answer into a Python value. A signal
// handler that raises during the wait ends the call with its exception; the
// command has gone out, and an answer that comes later stays pending, as
// after a time-out.

#include "client_object.hpp"
#include "records.hpp"

namespace zelk::py {

namespace {

// One parameter list shared by the four requests that take only a time-out; none of them has a
// required parameter.
constexpr const char* TIMEOUT_PARAMS[] = {"timeout_seconds"};
constexpr FunctionDesc GET_DEVICE_INFO_DESC{"ZELKClient", "get_device_info", TIMEOUT_PARAMS, 0};
constexpr FunctionDesc GET_DEVICE_CONFIG_DESC{"ZELKClient", "get_device_config", TIMEOUT_PARAMS, 0};
constexpr FunctionDesc GET_CALIBRATION_DESC{"ZELKClient", "get_calibration", TIMEOUT_PARAMS, 0};
constexpr FunctionDesc CANCEL_DESC{"ZELKClient", "cancel", TIMEOUT_PARAMS, 0};

constexpr const char* SET_DEVICE_CONFIG_PARAMS[] = {"name", "frequency", "protocol", "timeout_seconds"};
// name, frequency and protocol are required; timeout_seconds is optional.
constexpr FunctionDesc SET_DEVICE_CONFIG_DESC{"ZELKClient", "set_device_config", SET_DEVICE_CONFIG_PARAMS, 3};

constexpr const char* SET_MAGNETOMETER_CALIBRATION_PARAMS[] = {"offsets", "scale_matrix", "timeout_seconds"};
// The two calibration arrays are required, and timeout_seconds defaults to 5.0.
constexpr FunctionDesc SET_MAGNETOMETER_CALIBRATION_DESC{"ZELKClient", "set_magnetometer_calibration",
                                                         SET_MAGNETOMETER_CALIBRATION_PARAMS, 2};

constexpr const char* SET_IMU_CALIBRATION_PARAMS[] = {"accel_offsets", "accel_scale_matrix", "gyro_offsets",
                                                      "gyro_scale_matrix", "timeout_seconds"};
// The four offset and matrix arguments are required; only timeout_seconds is optional.
constexpr FunctionDesc SET_IMU_CALIBRATION_DESC{"ZELKClient", "set_imu_calibration", SET_IMU_CALIBRATION_PARAMS, 4};

// A query's answer as a new record object, or None when none came in time.
template <class Record, class ToPython>
PyResult<PyObject*> record_or_none(std::optional<Record>&& record, ToPython to_python) {
    // A query that got no answer in time gives None, not an exception.
    if (!record) return new_none();
    return to_python(std::move(*record));
}

// Runs a request detached, as a wait that the call can abandon: `request`
// gets the time-out together with the wait's check.
template <class Seconds, class Request>
auto run_request(Seconds timeout, Request request) {
    // Seconds is whatever Timeout accepts. The set_magnetometer_calibration caller passes a
    // Duration already converted, and the others pass the float as given. The check in the Timeout
    // lets a raising signal handler end the wait, and from_client turns a DeviceClient error into
    // a Python one.
    return from_client(detached_wait([&](WaitCheck* check) { return request(Timeout(timeout, check)); }));
}

// The request methods that take only `timeout_seconds`.
template <class Request>
PyObject* timeout_request(PyObject* self, const FunctionDesc& desc, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, Request request) {
    // Every request built on this helper takes the exclusive borrow and a single optional
    // time-out, defaulting to 5.0 seconds. The request lambda receives the DeviceClient and that
    // float.
    return bound_method<ClientNative, 1>(self, desc, args, nargs, kwnames, Access::Exclusive,
                                         [&](ClientNative& c, auto& a) -> PyResult<PyObject*> {
                                             ZTRY(timeout, a.f64(0, DEFAULT_TIMEOUT_SECONDS));
                                             return request(*c.client, timeout);
                                         });
}

}  // namespace

PyObject* client_get_device_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return timeout_request(self, GET_DEVICE_INFO_DESC, args, nargs, kwnames,
                           [](DeviceClient& client, double timeout) -> PyResult<PyObject*> {
                               // A missing answer flows on as an empty optional and becomes None
                               // below.
                               ZTRY(info, run_request(timeout, [&](Timeout t) { return client.get_device_info(t); }));
                               return record_or_none(std::move(info), device_info_to_python);
                           });
}

PyObject* client_get_device_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return timeout_request(self, GET_DEVICE_CONFIG_DESC, args, nargs, kwnames,
                           [](DeviceClient& client, double timeout) -> PyResult<PyObject*> {
                               ZTRY(config,
                                    run_request(timeout, [&](Timeout t) { return client.get_device_config(t); }));
                               return record_or_none(std::move(config), device_config_to_python);
                           });
}

PyObject* client_get_calibration(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return timeout_request(self, GET_CALIBRATION_DESC, args, nargs, kwnames,
                           [](DeviceClient& client, double timeout) -> PyResult<PyObject*> {
                               ZTRY(values,
                                    run_request(timeout, [&](Timeout t) { return client.get_calibration(t); }));
                               // Wraps calibration_values_to_python so it fits the way
                               // record_or_none calls its converter.
                               return record_or_none(std::move(values), [](CalibrationValues&& v) {
                                   return calibration_values_to_python(v);
                               });
                           });
}

PyObject* client_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return timeout_request(self, CANCEL_DESC, args, nargs, kwnames,
                           [](DeviceClient& client, double timeout) -> PyResult<PyObject*> {
                               // The answer goes straight to new_bool with no None case, unlike
                               // the three queries above.
                               ZTRY(accepted, run_request(timeout, [&](Timeout t) { return client.cancel(t); }));
                               return new_bool(accepted);
                           });
}

PyObject* client_set_device_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return bound_method<ClientNative, 4>(
        self, SET_DEVICE_CONFIG_DESC, args, nargs, kwnames, Access::Exclusive,
        [](ClientNative& c, auto& a) -> PyResult<PyObject*> {
            ZTRY(name, a.text(0));
            // frequency is converted as an unsigned 16-bit value.
            ZTRY(frequency, a.u16(1));
            // protocol is converted by device_protocol_from_python.
            ZTRY(protocol, a.with(2, device_protocol_from_python));
            ZTRY(timeout, a.f64(3, DEFAULT_TIMEOUT_SECONDS));
            // Unlike set_magnetometer_calibration, no ensure_ok check runs first, and the float
            // time-out goes to Timeout unconverted.
            ZTRY(accepted, run_request(timeout, [&](Timeout t) {
                     return c.client->set_device_config(name, frequency, protocol, t);
                 }));
            return new_bool(accepted);
        });
}

PyObject* client_set_magnetometer_calibration(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
    return bound_method<ClientNative, 3>(
        self, SET_MAGNETOMETER_CALIBRATION_DESC, args, nargs, kwnames, Access::Exclusive,
        [](ClientNative& c, auto& a) -> PyResult<PyObject*> {
            // offsets must give exactly 3 floats and scale_matrix exactly 9.
            ZTRY(offsets, a.template floats<3>(0));
            ZTRY(scale_matrix, a.template floats<9>(1));
            ZTRY(seconds, a.f64(2, DEFAULT_TIMEOUT_SECONDS));
            // The client request leaves both checks to its callers (the
            // calibration run calls it too).
            ZCHECK(from_client(c.client->ensure_ok()));
            // The seconds are converted before the request, so a time-out that to_duration rejects
            // fails before anything is sent.
            ZTRY(timeout, to_duration(seconds));
            ZTRY(accepted, run_request(timeout, [&](Timeout t) {
                     return c.client->set_magnetometer_calibration(offsets, scale_matrix, t);
                 }));
            // This request's answer is optional; no answer in time reads as False instead of None.
            return new_bool(accepted.value_or(false));
        });
}

PyObject* client_set_imu_calibration(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return bound_method<ClientNative, 5>(
        self, SET_IMU_CALIBRATION_DESC, args, nargs, kwnames, Access::Exclusive,
        [](ClientNative& c, auto& a) -> PyResult<PyObject*> {
            ZTRY(accel_offsets, a.template floats<3>(0));
            ZTRY(accel_scale_matrix, a.template floats<9>(1));
            ZTRY(gyro_offsets, a.template floats<3>(2));
            ZTRY(gyro_scale_matrix, a.template floats<9>(3));
            ZTRY(timeout, a.f64(4, DEFAULT_TIMEOUT_SECONDS));
            // Both the accelerometer and the gyroscope pairs go out in one request, with the same
            // time-out.
            ZTRY(accepted, run_request(timeout, [&](Timeout t) {
                     return c.client->set_imu_calibration(accel_offsets, accel_scale_matrix, gyro_offsets,
                                                          gyro_scale_matrix, t);
                 }));
            return new_bool(accepted);
        });
}

PyObject* client_reboot(PyObject* self, PyObject*) {
    return bound_method<ClientNative>(self, Access::Exclusive, [](ClientNative& c) -> PyResult<PyObject*> {
        // Unlike the requests above, reboot waits for no answer and runs without detaching from
        // the interpreter.
        ZCHECK(from_client(c.client->reboot()));
        return new_none();
    });
}

}  // namespace zelk::py
