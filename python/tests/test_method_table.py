"""The method tables of ZELKClient and MockDeviceHandle: names in order,
kinds, text signatures and docstrings, in one table each."""

import inspect

import pytest

import zelk_client
from support import exact
from zelk_client import MockDeviceHandle, ZELKClient

CALIBRATION_DOC = "\n".join([
    "Runs a blocking magnetometer calibration sequence.",
    "",
    "This function will:",
    "1. Start the calibration listener.",
    "2. Sleep for `collection_duration_seconds` (blocking the script).",
    "3. Stop the listener and calculate the result.",
    "4. Apply the result to the device if successful.",
])

# name, kind, signature line, docstring after the signature (None: none).
# Kinds: "static" takes arguments without self; "none" takes no arguments at
# all; "args" takes positional and keyword arguments.
CLIENT_METHODS = [
    ("new_mock", "static", "new_mock(timeout=0.1)", None),
    ("ensure_ok", "none", "ensure_ok($self)", None),
    ("start", "none", "start($self)", None),
    ("stop", "none", "stop($self)", None),
    ("start_mock_log_stream", "args",
     "start_mock_log_stream($self, log_path, realtime=True, speed=1.0, chunk_size=8192, "
     "start_timeout_seconds=5.0, cancel_on_finish=True)",
     "Start streaming a mock log file in the background."),
    ("is_mock_log_streaming", "none", "is_mock_log_streaming($self)", None),
    ("stop_mock_log_stream", "args", "stop_mock_log_stream($self, cancel_device=True, block=True)", None),
    ("get_data_packets", "args", "get_data_packets($self, block=False)", None),
    ("get_device_info", "args", "get_device_info($self, timeout_seconds=5.0)", None),
    ("get_device_config", "args", "get_device_config($self, timeout_seconds=5.0)", None),
    ("set_device_config", "args", "set_device_config($self, name, frequency, protocol, timeout_seconds=5.0)", None),
    ("set_magnetometer_calibration", "args",
     "set_magnetometer_calibration($self, offsets, scale_matrix, timeout_seconds=5.0)", None),
    ("set_imu_calibration", "args",
     "set_imu_calibration($self, accel_offsets, accel_scale_matrix, gyro_offsets, gyro_scale_matrix, "
     "timeout_seconds=5.0)", None),
    ("get_calibration", "args", "get_calibration($self, timeout_seconds=5.0)", None),
    ("run_and_apply_magnetometer_calibration", "args",
     "run_and_apply_magnetometer_calibration($self, collection_duration_seconds, apply_timeout_seconds=5.0)",
     CALIBRATION_DOC),
    ("cancel", "args", "cancel($self, timeout_seconds=5.0)", None),
    ("reboot", "none", "reboot($self)", None),
    ("is_running", "none", "is_running($self)", None),
    ("__enter__", "none", "__enter__($self)", None),
    ("__exit__", "args", "__exit__($self, _exc_type, _exc_value, _traceback)", None),
]

HANDLE_METHODS = [
    ("inject_response", "args", "inject_response($self, identifier, payload)", None),
    ("wait_for_command_identifier", "args", "wait_for_command_identifier($self, timeout_seconds)", None),
]

# What the class dictionaries hold besides the method table.
NOT_METHODS = {"__new__", "__doc__", "__module__"}


@pytest.mark.parametrize("cls, table", [(ZELKClient, CLIENT_METHODS), (MockDeviceHandle, HANDLE_METHODS)],
                         ids=["ZELKClient", "MockDeviceHandle"])
def test_the_method_names_in_table_order(cls, table):
    assert [name for name in vars(cls) if name not in NOT_METHODS] == [row[0] for row in table]


@pytest.fixture(scope="module")
def objects():
    client, handle = ZELKClient.new_mock()
    yield {ZELKClient: client, MockDeviceHandle: handle}
    client.stop()


ROWS = [(ZELKClient, *row) for row in CLIENT_METHODS] + [(MockDeviceHandle, *row) for row in HANDLE_METHODS]


@pytest.mark.parametrize("cls, name, kind, signature, doc", ROWS, ids=[f"{r[0].__name__}.{r[1]}" for r in ROWS])
def test_each_method_has_its_kind_signature_and_docstring(objects, cls, name, kind, signature, doc):
    method = getattr(cls, name)
    assert name + method.__text_signature__ == signature
    assert method.__doc__ == doc
    # The text signature is what introspection reads.
    params = list(inspect.signature(method).parameters)
    expected = signature[len(name) + 1:-1].replace("$", "").split(", ")
    assert params == [p.split("=")[0] for p in expected if p]

    raw = vars(cls)[name]
    bound = getattr(objects[cls], name)
    full = f"{cls.__name__}.{name}()"
    if kind == "static":
        assert isinstance(raw, staticmethod)
        with pytest.raises(TypeError, match=exact(f"{full} got an unexpected keyword argument 'bogus'")):
            bound(bogus=1)
    elif kind == "none":
        # The interpreter itself refuses any argument.
        with pytest.raises(TypeError, match="takes no arguments"):
            bound(1)
        with pytest.raises(TypeError):
            bound(bogus=1)
    else:
        assert kind == "args"
        with pytest.raises(TypeError, match=exact(f"{full} got an unexpected keyword argument 'bogus'")):
            bound(bogus=1)


def test_the_static_method_works_from_an_instance(objects):
    client, handle = objects[ZELKClient].new_mock(timeout=0.01)
    assert isinstance(client, ZELKClient) and isinstance(handle, zelk_client.MockDeviceHandle)
