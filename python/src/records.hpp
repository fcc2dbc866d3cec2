#pragma once
// The device record classes (DeviceProtocol, DeviceInfo, DeviceConfig,
// CalibrationValues) and ZELKDataPacket: how the client's records become
// Python objects.

#include <deque>

#include "binding.hpp"
#include "zelk_packets.hpp"

namespace zelk::py {

PyResult<PyObject*> device_protocol_to_python(DeviceProtocol protocol);
// A DeviceProtocol object's value; any other object is the cast failure
// "'<type>' object cannot be cast as 'DeviceProtocol'".
PyResult<DeviceProtocol> device_protocol_from_python(PyObject* object);

PyResult<PyObject*> device_info_to_python(DeviceInfo&& info);
PyResult<PyObject*> device_config_to_python(DeviceConfig&& config);
PyResult<PyObject*> calibration_values_to_python(const CalibrationValues& values);

PyResult<PyObject*> data_packet_to_python(const ZELKData& record);
// A new list of new ZELKDataPacket objects, one per record, in order.
PyResult<PyObject*> data_packets_to_list(const std::deque<ZELKData>& records);

}  // namespace zelk::py
