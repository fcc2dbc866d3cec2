// The device record classes: DeviceProtocol, DeviceInfo, DeviceConfig and
// CalibrationValues. Each object holds its native record and a borrow flag;
// the objects have no owner thread, so the atomic borrow is all that keeps a
// reader from meeting a half-written field.

#include <array>
#include <string>

#include "classes.hpp"
#include "records.hpp"

namespace zelk::py {

namespace {

template <class Record>
struct RecordNative {
    Record record;
    BorrowFlag borrow;
};

using ProtocolNative = RecordNative<DeviceProtocol>;
using InfoNative = RecordNative<DeviceInfo>;
using ConfigNative = RecordNative<DeviceConfig>;
using CalibrationNative = RecordNative<CalibrationValues>;

template <class Record>
PyResult<PyObject*> new_record_object(PyResult<PyTypeObject*> type, Record&& record) {
    if (!type) return fail(std::move(type).error());
    return new_instance(*type, RecordNative<Record>{std::move(record), {}});
}

// ---------------------------------------------------------------- field conversions

PyResult<PyObject*> text_to_python(const std::string& text) {
    // Our texts are UTF-8 throughout: decoded replies carry U+FFFD for bad
    // bytes, and set texts come from a str's UTF-8 form.
    return owned(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
PyResult<std::string> text_from_python(PyObject* object) {
    ZTRY(view, convert::text(object));
    return std::string(view);
}

PyResult<PyObject*> u64_to_python(std::uint64_t value) { return owned(PyLong_FromUnsignedLongLong(value)); }
PyResult<PyObject*> u16_to_python(std::uint16_t value) { return owned(PyLong_FromLong(value)); }

template <std::size_t N>
PyResult<PyObject*> floats_to_python(const std::array<float, N>& values) {
    ZTRY(list, owned(PyList_New(N)));
    for (std::size_t i = 0; i < N; ++i) {
        PyObject* item = PyFloat_FromDouble(values[i]);  // widening is exact
        if (item == nullptr) {
            Py_DECREF(list);
            return fail(PyError::pending());
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}
template <std::size_t N>
PyResult<std::array<float, N>> floats_from_python(PyObject* object) {
    std::array<float, N> values{};
    ZCHECK(convert::floats(object, values));
    return values;
}

// ---------------------------------------------------------------- getters and setters

// Builds the Python value under a shared borrow; a setter on another thread
// makes the read fail at once instead of seeing a half-written field.
template <class Record, auto Member, auto ToPython>
PyObject* get_field(PyObject* self, void*) {
    return entry([&]() -> PyResult<PyObject*> {
        auto& native = native_of<RecordNative<Record>>(self);
        ZTRY(borrow, Borrow::shared(native.borrow));
        return ToPython(native.record.*Member);
    });
}

// Converts first, so a bad value leaves the object untouched and no Python
// code runs under the borrow; then replaces the field under an exclusive
// borrow. `closure` is the attribute's name, for the TypeError prefix.
template <class Record, auto Member, auto FromPython>
int set_field(PyObject* self, PyObject* value, void* closure) {
    return entry([&]() -> PyResult<int> {
        if (value == nullptr) return fail(PyError::lazy(PyExc_AttributeError, "can't delete attribute"));
        auto converted = FromPython(value);
        if (!converted) return fail(std::move(converted).error().for_argument(static_cast<const char*>(closure)));
        auto& native = native_of<RecordNative<Record>>(self);
        ZTRY(borrow, Borrow::exclusive(native.borrow));
        native.record.*Member = std::move(converted).value();
        return 0;
    });
}

template <class Record, auto Member, auto ToPython, auto FromPython>
constexpr PyGetSetDef field(const char* name) {
    return {name, get_field<Record, Member, ToPython>, set_field<Record, Member, FromPython>, nullptr,
            const_cast<char*>(name)};
}

constexpr PyGetSetDef END_OF_FIELDS{nullptr, nullptr, nullptr, nullptr, nullptr};

// ---------------------------------------------------------------- DeviceProtocol

struct ProtocolName {
    DeviceProtocol value;
    const char* name;
};

// The class attributes and the representations.
constexpr ProtocolName PROTOCOL_NAMES[] = {
    {DeviceProtocol::USB, "USB"},
    {DeviceProtocol::UART, "UART"},
    {DeviceProtocol::I2C, "I2C"},
    {DeviceProtocol::SPI, "SPI"},
};

PyResult<DeviceProtocol> protocol_value(PyObject* object) {
    auto& native = native_of<ProtocolNative>(object);
    ZTRY(borrow, Borrow::shared(native.borrow));
    return native.record;
}

PyObject* protocol_repr(PyObject* self) {
    return entry([&]() -> PyResult<PyObject*> {
        ZTRY(value, protocol_value(self));
        for (const ProtocolName& entry : PROTOCOL_NAMES) {
            if (entry.value == value) return owned(PyUnicode_FromFormat("DeviceProtocol.%s", entry.name));
        }
        return fail(PyError::internal("a DeviceProtocol object holds an unknown value"));
    });
}

PyObject* protocol_int(PyObject* self) {
    return entry([&]() -> PyResult<PyObject*> {
        ZTRY(value, protocol_value(self));
        return owned(PyLong_FromLong(static_cast<long>(value)));
    });
}

// The right operand of a comparison as a protocol byte: another protocol's
// value, or an integer in 0 to 255.
PyResult<std::uint8_t> comparable_value(PyObject* other, PyTypeObject* protocol_class) {
    if (PyObject_TypeCheck(other, protocol_class)) {
        ZTRY(value, protocol_value(other));
        return static_cast<std::uint8_t>(value);
    }
    return convert::u8(other);
}

// One routine for all six operators: equality with a protocol or an int,
// NotImplemented for everything else, so the interpreter falls back to
// identity for == and != and raises its TypeError for the orderings.
PyObject* protocol_compare(PyObject* self, PyObject* other, int op) {
    return entry([&]() -> PyResult<PyObject*> {
        ZTRY(left, protocol_value(self));
        ZTRY(protocol_class, device_protocol_type());
        auto right = comparable_value(other, protocol_class);
        if (!right) {
            // Whatever went wrong stays here: a comparison never raises for
            // a foreign operand. A lazy error holds nothing to discard.
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
        const bool equal = static_cast<std::uint8_t>(left) == *right;
        if (op == Py_EQ) return new_bool(equal);
        if (op == Py_NE) return new_bool(!equal);
        Py_RETURN_NOTIMPLEMENTED;
    });
}

PyResult<PyObject*> new_protocol(PyTypeObject* type, DeviceProtocol value) {
    return new_instance(type, ProtocolNative{value, {}});
}

PyResult<PyObject*> build_protocol_type() {
    ZTRY(type, make_heap_type({
                   "builtins.DeviceProtocol",
                   sizeof(Instance<ProtocolNative>),
                   false,
                   "Represents the communication protocol used by the ZELK device.",
                   {
                       {Py_tp_dealloc, reinterpret_cast<void*>(release_instance<ProtocolNative>)},
                       {Py_tp_repr, reinterpret_cast<void*>(protocol_repr)},
                       {Py_nb_int, reinterpret_cast<void*>(protocol_int)},
                       {Py_tp_richcompare, reinterpret_cast<void*>(protocol_compare)},
                       // Equality without hashing: hash() raises the interpreter's TypeError.
                       {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
                   },
               }));
    // The four attributes are made once, from the new class itself: its cell
    // is still being filled by this very build.
    for (const ProtocolName& entry : PROTOCOL_NAMES) {
        auto attribute = new_protocol(reinterpret_cast<PyTypeObject*>(type), entry.value);
        const bool set = attribute && PyObject_SetAttrString(type, entry.name, *attribute) == 0;
        if (attribute) Py_DECREF(*attribute);
        if (!set) {
            Py_DECREF(type);
            return fail(attribute ? PyError::pending() : std::move(attribute).error());
        }
    }
    return type;
}

TypeCell protocol_cell(build_protocol_type);

// ---------------------------------------------------------------- DeviceInfo, DeviceConfig, CalibrationValues

PyGetSetDef info_fields[] = {
    field<DeviceInfo, &DeviceInfo::firmware_version, text_to_python, text_from_python>("firmware_version"),
    field<DeviceInfo, &DeviceInfo::id, u64_to_python, convert::u64>("id"),
    END_OF_FIELDS,
};

PyGetSetDef config_fields[] = {
    field<DeviceConfig, &DeviceConfig::name, text_to_python, text_from_python>("name"),
    field<DeviceConfig, &DeviceConfig::frequency, u16_to_python, convert::u16>("frequency"),
    field<DeviceConfig, &DeviceConfig::protocol, device_protocol_to_python, device_protocol_from_python>("protocol"),
    END_OF_FIELDS,
};

PyGetSetDef calibration_fields[] = {
    field<CalibrationValues, &CalibrationValues::imu_accelerometer_offsets, floats_to_python<3>,
          floats_from_python<3>>("imu_accelerometer_offsets"),
    field<CalibrationValues, &CalibrationValues::imu_accelerometer_scale_matrix, floats_to_python<9>,
          floats_from_python<9>>("imu_accelerometer_scale_matrix"),
    field<CalibrationValues, &CalibrationValues::imu_gyroscope_offsets, floats_to_python<3>,
          floats_from_python<3>>("imu_gyroscope_offsets"),
    field<CalibrationValues, &CalibrationValues::imu_gyroscope_scale_matrix, floats_to_python<9>,
          floats_from_python<9>>("imu_gyroscope_scale_matrix"),
    field<CalibrationValues, &CalibrationValues::magnetometer_offsets, floats_to_python<3>,
          floats_from_python<3>>("magnetometer_offsets"),
    field<CalibrationValues, &CalibrationValues::magnetometer_scale_matrix, floats_to_python<9>,
          floats_from_python<9>>("magnetometer_scale_matrix"),
    END_OF_FIELDS,
};

// The three read-write record classes share one shape: no constructor, the
// release slot that drops the record (and with it any owned text), getters
// and setters.
template <class Record>
PyResult<PyObject*> build_record_type(const char* full_name, const char* doc, PyGetSetDef* fields) {
    return make_heap_type({
        full_name,
        sizeof(Instance<RecordNative<Record>>),
        false,
        doc,
        {
            {Py_tp_dealloc, reinterpret_cast<void*>(release_instance<RecordNative<Record>>)},
            {Py_tp_getset, fields},
        },
    });
}

TypeCell info_cell([] {
    return build_record_type<DeviceInfo>("builtins.DeviceInfo", "Represents the information of the ZELK device.",
                                         info_fields);
});
TypeCell config_cell([] {
    return build_record_type<DeviceConfig>("builtins.DeviceConfig",
                                           "Represents the configuration settings of the ZELK device.", config_fields);
});
TypeCell calibration_cell([] {
    return build_record_type<CalibrationValues>("builtins.CalibrationValues",
                                                "Represents the calibration values for the ZELK device. All matrices\n"
                                                "are stored in row-major order.",
                                                calibration_fields);
});

}  // namespace

PyResult<PyTypeObject*> device_protocol_type() { return protocol_cell.get(); }
PyResult<PyTypeObject*> device_info_type() { return info_cell.get(); }
PyResult<PyTypeObject*> device_config_type() { return config_cell.get(); }
PyResult<PyTypeObject*> calibration_values_type() { return calibration_cell.get(); }

PyResult<PyObject*> device_protocol_to_python(DeviceProtocol protocol) {
    ZTRY(type, device_protocol_type());
    return new_protocol(type, protocol);
}

PyResult<DeviceProtocol> device_protocol_from_python(PyObject* object) {
    ZTRY(type, device_protocol_type());
    if (!PyObject_TypeCheck(object, type)) return fail(PyError::cast_failure(object, "DeviceProtocol"));
    return protocol_value(object);
}

PyResult<PyObject*> device_info_to_python(DeviceInfo&& info) {
    return new_record_object(device_info_type(), std::move(info));
}

PyResult<PyObject*> device_config_to_python(DeviceConfig&& config) {
    return new_record_object(device_config_type(), std::move(config));
}

PyResult<PyObject*> calibration_values_to_python(const CalibrationValues& values) {
    return new_record_object(calibration_values_type(), CalibrationValues(values));
}

}  // namespace zelk::py
