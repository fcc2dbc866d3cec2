/*
 * Declares the native bodies of the two thread-bound classes and the entry points of ZELKClient's
 * methods, which are spread over the lifecycle, request and job files. Each native struct supplies
 * what the shared frame in classes.hpp expects: NAME for the cast error, PATH for the owner check
 * and the foreign-release report, and type() for the self check. Its ThreadBound member carries
 * the owner check and the borrow flag that bound_method takes before the body runs.
 */
#pragma once
// ZELKClient and MockDeviceHandle: the two classes whose objects belong to the
// thread that made them.

#include <memory>

#include "classes.hpp"
#include "device_client.hpp"
#include "mock_device.hpp"

namespace zelk::py {

// The default wait, in seconds, for board requests, the calibration apply step and the start of a
// mock log stream.
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 5.0;
// The default serial read time-out in seconds; a client also keeps it as its wait for blocking
// get_data_packets.
inline constexpr double DEFAULT_PORT_TIMEOUT_SECONDS = 0.1;
inline constexpr std::uint32_t DEFAULT_BAUD_RATE = 2'000'000;
// Milliseconds the constructor sleeps after raising DTR.
inline constexpr std::uint64_t DTR_SETTLE_DELAY_MS = 50;
// The default chunk_size of start_mock_log_stream, in bytes of the replayed log.
inline constexpr std::uint64_t DEFAULT_CHUNK_SIZE = 8192;

struct ClientNative {
    static constexpr const char* NAME = "ZELKClient";
    static constexpr const char* PATH = "zelk_client::ZELKClient";
    // bound_self uses this to check that self is really a ZELKClient before it reads the native
    // value.
    static PyResult<PyTypeObject*> type() { return client_type(); }

    std::unique_ptr<DeviceClient> client;
    double timeout = DEFAULT_PORT_TIMEOUT_SECONDS;  // as given; checked only by get_data_packets(block=True)
    ThreadBound bound;
};

struct HandleNative {
    static constexpr const char* NAME = "MockDeviceHandle";
    static constexpr const char* PATH = "zelk_client::MockDeviceHandle";
    static PyResult<PyTypeObject*> type() { return mock_device_handle_type(); }

    std::unique_ptr<MockDevice> device;
    ThreadBound bound;
};

// The method entries of ZELKClient, by the file that holds them.
#define ZELK_FASTCALL_ARGS PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames
// The METH_NOARGS signature; Python passes null as the second argument.
#define ZELK_NOARGS_ARGS PyObject *self, PyObject *unused

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
// Registered METH_STATIC, so its first parameter is unused.
PyObject* client_new_mock(PyObject* unused, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

PyObject* client_ensure_ok(ZELK_NOARGS_ARGS);
PyObject* client_start(ZELK_NOARGS_ARGS);
PyObject* client_stop(ZELK_NOARGS_ARGS);
PyObject* client_is_running(ZELK_NOARGS_ARGS);
PyObject* client_enter(ZELK_NOARGS_ARGS);
PyObject* client_exit(ZELK_FASTCALL_ARGS);
PyObject* client_get_data_packets(ZELK_FASTCALL_ARGS);

PyObject* client_get_device_info(ZELK_FASTCALL_ARGS);
PyObject* client_get_device_config(ZELK_FASTCALL_ARGS);
PyObject* client_set_device_config(ZELK_FASTCALL_ARGS);
PyObject* client_set_magnetometer_calibration(ZELK_FASTCALL_ARGS);
PyObject* client_set_imu_calibration(ZELK_FASTCALL_ARGS);
PyObject* client_get_calibration(ZELK_FASTCALL_ARGS);
PyObject* client_cancel(ZELK_FASTCALL_ARGS);
PyObject* client_reboot(ZELK_NOARGS_ARGS);

PyObject* client_start_mock_log_stream(ZELK_FASTCALL_ARGS);
PyObject* client_is_mock_log_streaming(ZELK_NOARGS_ARGS);
PyObject* client_stop_mock_log_stream(ZELK_FASTCALL_ARGS);
PyObject* client_run_and_apply_magnetometer_calibration(ZELK_FASTCALL_ARGS);

}  // namespace zelk::py
