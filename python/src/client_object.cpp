// ZELKClient: the class object, its method table and its two constructors.

#include "client_object.hpp"

#include <cerrno>
#include <cmath>
#include <limits>

#include "posix_serial.hpp"

namespace zelk::py {

namespace {

// Whole milliseconds of a time-out in float seconds: the fraction dropped,
// negative and NaN giving 0, values past the range the largest, then capped
// below the "no time-out" value of all bits set.
std::uint64_t port_timeout_millis(double seconds) {
    // This is 2^32 - 2, one below the all-bits-set 32-bit value. For example, 5,000,000 s is 5e9
    // ms, which exceeds it, so the result is capped to 4,294,967,294.
    constexpr std::uint64_t MAX_PORT_TIMEOUT_MS = 4'294'967'294;
    const double millis = seconds * 1000.0;
    // The negated comparison catches zero, negatives and NaN at once, because every comparison
    // with NaN is false.
    if (!(millis > 0.0)) return 0;
    // This constant is 2^64. Casting a double at or past it to uint64 is undefined, so such values
    // (infinity included) return the cap here instead.
    if (millis >= 18446744073709551616.0) return MAX_PORT_TIMEOUT_MS;
    // The cast drops the fraction. For example, 0.1 s gives 100.0 ms, which becomes 100, and
    // 0.0015 s gives 1.5 ms, which becomes 1.
    return std::min(static_cast<std::uint64_t>(millis), MAX_PORT_TIMEOUT_MS);
}

std::string quoted(std::string_view port_name) { return std::string("'").append(port_name).append("'"); }

// What the open failed with, in the words a user can act on.
std::string open_failure_text(const std::string& port_name, const IoError& error) {
    // Only ENOENT and EACCES from the OS get advice text. Any other error gives the generic
    // message with the IoError's own text.
    if (error.kind == IoError::Kind::Os && error.code == ENOENT) {
        return "Serial port " + quoted(port_name) + " not found. Check the port name (e.g. COM8, /dev/ttyACM0).";
    }
    if (error.kind == IoError::Kind::Os && error.code == EACCES) {
        return "Permission denied opening serial port " + quoted(port_name) +
               ". Try running as admin or fixing udev permissions.";
    }
    return "Failed to open serial port " + quoted(port_name) + ": " + error.text;
}

// Opens and configures the port, raises DTR and lets the board settle: the
// whole blocking part of the constructor, run detached from the interpreter.
Result<std::unique_ptr<SerialLink>, std::string> open_board(const std::string& port_name, std::uint32_t baud,
                                                            double timeout_seconds) {
    // A device path cannot hold a NUL: the OS would open a shorter one.
    if (port_name.find('\0') != std::string::npos) return fail(open_failure_text(port_name, IoError::os(EINVAL)));
    // The float seconds become whole milliseconds before the open. For example, the default 0.1
    // becomes 100 ms, and -1 becomes 0 ms.
    const Duration timeout = Duration::from_millis(port_timeout_millis(timeout_seconds));
    auto port = PosixSerial::open(port_name, baud, timeout);
    if (!port) return fail(open_failure_text(port_name, port.error()));
    // A port that opened but cannot raise DTR is given up, and the error carries an initialisation
    // prefix instead of the open-failure wording.
    if (auto dtr = (*port)->drive_dtr(true); !dtr) {
        return fail("Failed to initialize ZELK client for " + quoted(port_name) + ": " + dtr.error().text);
    }
    // Waits DTR_SETTLE_DELAY_MS (50 ms) after raising DTR and before the link is handed to a
    // client.
    sleep_for(Duration::from_millis(DTR_SETTLE_DELAY_MS));
    // The opened port is handed on as the SerialLink that DeviceClient is built from.
    return std::unique_ptr<SerialLink>(std::move(port).value());
}

// Only port_name is required; client_new also treats None for baud_rate or timeout as not given.
constexpr const char* NEW_PARAMS[] = {"port_name", "baud_rate", "timeout"};
constexpr FunctionDesc NEW_DESC{"ZELKClient", "__new__", NEW_PARAMS, 1};

// new_mock has no required parameter; timeout defaults to the port time-out.
constexpr const char* NEW_MOCK_PARAMS[] = {"timeout"};
constexpr FunctionDesc NEW_MOCK_DESC{"ZELKClient", "new_mock", NEW_MOCK_PARAMS, 0};

// Fast-call entries are cast to PyCFunction through a plain function-pointer type, and their
// METH_FASTCALL | METH_KEYWORDS flags tell Python their real signature. new_mock is METH_STATIC,
// so it receives no instance. The all-null row ends the table.
PyMethodDef client_methods[] = {
    {"new_mock", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_new_mock)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, ZELK_DOC("new_mock(timeout=0.1)", "")},
    {"ensure_ok", client_ensure_ok, METH_NOARGS, ZELK_DOC("ensure_ok($self)", "")},
    {"start", client_start, METH_NOARGS, ZELK_DOC("start($self)", "")},
    {"stop", client_stop, METH_NOARGS, ZELK_DOC("stop($self)", "")},
    {"start_mock_log_stream", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_start_mock_log_stream)),
     METH_FASTCALL | METH_KEYWORDS,
     ZELK_DOC("start_mock_log_stream($self, log_path, realtime=True, speed=1.0, chunk_size=8192, "
              "start_timeout_seconds=5.0, cancel_on_finish=True)",
              "Start streaming a mock log file in the background.")},
    {"is_mock_log_streaming", client_is_mock_log_streaming, METH_NOARGS, ZELK_DOC("is_mock_log_streaming($self)", "")},
    {"stop_mock_log_stream", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_stop_mock_log_stream)),
     METH_FASTCALL | METH_KEYWORDS, ZELK_DOC("stop_mock_log_stream($self, cancel_device=True, block=True)", "")},
    {"get_data_packets", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_get_data_packets)),
     METH_FASTCALL | METH_KEYWORDS, ZELK_DOC("get_data_packets($self, block=False)", "")},
    {"get_device_info", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_get_device_info)),
     METH_FASTCALL | METH_KEYWORDS, ZELK_DOC("get_device_info($self, timeout_seconds=5.0)", "")},
    {"get_device_config", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_get_device_config)),
     METH_FASTCALL | METH_KEYWORDS, ZELK_DOC("get_device_config($self, timeout_seconds=5.0)", "")},
    {"set_device_config", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_set_device_config)),
     METH_FASTCALL | METH_KEYWORDS,
     ZELK_DOC("set_device_config($self, name, frequency, protocol, timeout_seconds=5.0)", "")},
    {"set_magnetometer_calibration",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_set_magnetometer_calibration)),
     METH_FASTCALL | METH_KEYWORDS,
     ZELK_DOC("set_magnetometer_calibration($self, offsets, scale_matrix, timeout_seconds=5.0)", "")},
    {"set_imu_calibration", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_set_imu_calibration)),
     METH_FASTCALL | METH_KEYWORDS,
     ZELK_DOC("set_imu_calibration($self, accel_offsets, accel_scale_matrix, gyro_offsets, gyro_scale_matrix, "
              "timeout_seconds=5.0)",
              "")},
    {"get_calibration", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_get_calibration)),
     METH_FASTCALL | METH_KEYWORDS, ZELK_DOC("get_calibration($self, timeout_seconds=5.0)", "")},
    {"run_and_apply_magnetometer_calibration",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_run_and_apply_magnetometer_calibration)),
     METH_FASTCALL | METH_KEYWORDS,
     ZELK_DOC("run_and_apply_magnetometer_calibration($self, collection_duration_seconds, apply_timeout_seconds=5.0)",
              "Runs a blocking magnetometer calibration sequence.\n"
              "\n"
              "This function will:\n"
              "1. Start the calibration listener.\n"
              "2. Sleep for `collection_duration_seconds` (blocking the script).\n"
              "3. Stop the listener and calculate the result.\n"
              "4. Apply the result to the device if successful.")},
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_cancel)),
     METH_FASTCALL | METH_KEYWORDS, ZELK_DOC("cancel($self, timeout_seconds=5.0)", "")},
    {"reboot", client_reboot, METH_NOARGS, ZELK_DOC("reboot($self)", "")},
    {"is_running", client_is_running, METH_NOARGS, ZELK_DOC("is_running($self)", "")},
    {"__enter__", client_enter, METH_NOARGS, ZELK_DOC("__enter__($self)", "")},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_exit)),
     METH_FASTCALL | METH_KEYWORDS, ZELK_DOC("__exit__($self, _exc_type, _exc_value, _traceback)", "")},
    {nullptr, nullptr, 0, nullptr},
};

// Instances are sized for Instance<ClientNative>, so the native value sits right after the object
// header. The dealloc slot destroys that value only on the owner thread; on any other thread it
// reports the release and frees only the memory.
PyResult<PyObject*> build_client_type() {
    return make_heap_type({
        "builtins.ZELKClient",
        sizeof(Instance<ClientNative>),
        true,
        ZELK_DOC("ZELKClient(port_name, baud_rate=2000000, timeout=0.1)", ""),
        {
            {Py_tp_new, reinterpret_cast<void*>(client_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(release_bound_instance<ClientNative>)},
            {Py_tp_methods, client_methods},
        },
    });
}

// Builds the type on the first client_type() call, and both constructors share it. A failed build
// leaves the cell empty, so a later call tries again.
TypeCell client_cell(build_client_type);

}  // namespace

PyResult<PyTypeObject*> client_type() { return client_cell.get(); }

// The tp_new slot: it matches positional and keyword arguments, opens the board without holding
// the interpreter, then places a ClientNative in a new object of the given type.
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return entry([&]() -> PyResult<PyObject*> {
        Arguments<3> arguments(NEW_DESC);
        ZCHECK(arguments.match(args, kwargs));
        // None for baud_rate or timeout counts as absent, so the defaults 2,000,000 and 0.1 apply.
        arguments.none_is_absent(1);
        arguments.none_is_absent(2);
        ZTRY(port_name, arguments.text(0));
        ZTRY(baud_rate, arguments.u32(1, DEFAULT_BAUD_RATE));
        ZTRY(timeout, arguments.f64(2, DEFAULT_PORT_TIMEOUT_SECONDS));

        // The name is copied into a std::string, the type open_board takes, before the interpreter
        // is released.
        const std::string name(port_name);
        // The open, the DTR raise and the 50 ms settle all run here, detached, so other Python
        // threads can run meanwhile.
        auto link = detached([&] { return open_board(name, baud_rate, timeout); });
        // The text built by open_failure_text is raised through os_error_from_message.
        if (!link) return fail(PyError::os_error_from_message(std::move(link).error()));
        // The float timeout is stored as given, not in milliseconds; get_data_packets(block=True)
        // waits for it later.
        return new_instance(type, ClientNative{std::make_unique<DeviceClient>(std::move(link).value()), timeout, {}});
    });
}

// Builds a connected pair and returns it as a 2-tuple (client, handle): a client whose link is one
// end of a mock serial pair, and a MockDeviceHandle that holds the other end.
PyObject* client_new_mock(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return free_function<1>(NEW_MOCK_DESC, args, nargs, kwnames, [](auto& arguments) -> PyResult<PyObject*> {
        ZTRY(timeout, arguments.f64(0, DEFAULT_PORT_TIMEOUT_SECONDS));
        // Here the float becomes a Duration through to_duration instead of port_timeout_millis,
        // because the link is a MockSerial and not an opened port.
        ZTRY(read_timeout, to_duration(timeout));
        auto [link, serial] = MockSerial::create(read_timeout);

        // Both types are fetched, and built on first use, before any instance exists, so a type
        // failure leaves nothing to release.
        ZTRY(type, client_type());
        ZTRY(handle_type, mock_device_handle_type());
        ZTRY(client, new_instance(type, ClientNative{std::make_unique<DeviceClient>(std::move(link)), timeout, {}}));
        auto handle = new_instance(handle_type, HandleNative{std::make_unique<MockDevice>(std::move(serial)), {}});
        // If the handle cannot be made, the client already made is released so it does not leak.
        // This thread made it, so its dealloc destroys the native value.
        if (!handle) {
            Py_DECREF(client);
            return fail(std::move(handle).error());
        }
        // PyTuple_Pack takes its own references to both objects, so the two local references are
        // dropped right after.
        PyObject* pair = PyTuple_Pack(2, client, *handle);
        Py_DECREF(client);
        Py_DECREF(*handle);
        return owned(pair);
    });
}

}  // namespace zelk::py
