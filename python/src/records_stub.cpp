// Placeholder classes until the record classes land.
#include "classes.hpp"
#include "records.hpp"

namespace zelk::py {
namespace {
// Empty native state, so an instance of each class holds only the Instance wrapper and no record.
struct Empty {};
// Builds a heap type under the given full name, sized for an empty instance, with no docstring and
// no slots.
PyResult<PyObject*> stub(const char* name) {
    return make_heap_type({name, sizeof(Instance<Empty>), false, nullptr, {}});
}
// Each cell is given a builder that calls stub with its class name; the type accessors below
// return the cell's get result.
TypeCell data_packet_cell([] { return stub("builtins.ZELKDataPacket"); });
TypeCell protocol_cell([] { return stub("builtins.DeviceProtocol"); });
TypeCell info_cell([] { return stub("builtins.DeviceInfo"); });
TypeCell config_cell([] { return stub("builtins.DeviceConfig"); });
TypeCell calibration_cell([] { return stub("builtins.CalibrationValues"); });
// The shared result of the to-Python conversions here: an internal error with the text "not built
// yet".
PyResult<PyObject*> not_yet() { return fail(PyError::internal("not built yet")); }
}  // namespace
PyResult<PyTypeObject*> data_packet_type() { return data_packet_cell.get(); }
PyResult<PyTypeObject*> device_protocol_type() { return protocol_cell.get(); }
PyResult<PyTypeObject*> device_info_type() { return info_cell.get(); }
PyResult<PyTypeObject*> device_config_type() { return config_cell.get(); }
PyResult<PyTypeObject*> calibration_values_type() { return calibration_cell.get(); }
PyResult<PyObject*> device_protocol_to_python(DeviceProtocol) { return not_yet(); }
// Every object fails as a cast to DeviceProtocol, including an instance of this class.
PyResult<DeviceProtocol> device_protocol_from_python(PyObject* o) { return fail(PyError::cast_failure(o, "DeviceProtocol")); }
PyResult<PyObject*> device_info_to_python(DeviceInfo&&) { return not_yet(); }
PyResult<PyObject*> device_config_to_python(DeviceConfig&&) { return not_yet(); }
PyResult<PyObject*> calibration_values_to_python(const CalibrationValues&) { return not_yet(); }
PyResult<PyObject*> data_packet_to_python(const ZELKData&) { return not_yet(); }
PyResult<PyObject*> data_packets_to_list(const std::vector<ZELKData>& r) {
    // An empty sequence still yields a new empty list; any records make the call fail through
    // not_yet.
    if (r.empty()) return owned(PyList_New(0));
    return not_yet();
}
}  // namespace zelk::py
