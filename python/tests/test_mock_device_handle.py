"""MockDeviceHandle: playing the board for a mock client."""

import os
import subprocess
import sys
import textwrap
import time

import pytest

from zelk_client import ZELKClient


@pytest.fixture
def started():
    client, handle = ZELKClient.new_mock(timeout=0.01)
    client.start()
    yield client, handle
    client.stop()


def test_reports_a_written_command_then_times_out(started):
    client, handle = started
    client.reboot()
    assert handle.wait_for_command_identifier(5.0) == 4
    start = time.monotonic()
    assert handle.wait_for_command_identifier(0.2) is None
    assert 0.19 <= time.monotonic() - start < 5


def test_an_answer_injected_before_the_request_is_found(started):
    client, handle = started
    handle.inject_response(255, b"\x01")
    assert client.cancel(timeout_seconds=5.0) is True
    assert handle.wait_for_command_identifier(5.0) == 255


def test_a_zero_time_out_still_takes_what_was_written():
    client, handle = ZELKClient.new_mock(timeout=0.01)
    assert handle.wait_for_command_identifier(0.0) is None
    client.reboot()  # queued; written once the client starts
    client.cancel(timeout_seconds=0)
    client.start()
    try:
        deadline = time.monotonic() + 5
        seen = []
        while len(seen) < 2 and time.monotonic() < deadline:
            got = handle.wait_for_command_identifier(0.0)
            if got is not None:
                seen.append(got)
        assert seen == [4, 255]
        assert handle.wait_for_command_identifier(0.0) is None
    finally:
        client.stop()


@pytest.mark.parametrize("payload, accepted", [(b"\x01", True), ([1], True), (bytearray(b"\x01"), True), ((1, 7), True),
                                               (b"", False), ([0], False), (memoryview(b"\x01"), True)])
def test_payload_forms(started, payload, accepted):
    client, handle = started
    handle.inject_response(255, payload)
    assert client.cancel(timeout_seconds=5.0) is accepted


@pytest.mark.parametrize(
    "identifier, payload, error, text",
    [
        (5, "\x01", TypeError, "argument 'payload': a 'str' cannot be extracted as a sequence of byte values"),
        (5, 7, TypeError, "argument 'payload': 'int' object cannot be cast as 'Sequence'"),
        (5, [256], OverflowError, "out of range integral type conversion attempted"),
        (5, [1, -1], OverflowError, "out of range integral type conversion attempted"),
        (5, [1.0], TypeError, "argument 'payload': 'float' object cannot be interpreted as an integer"),
        (65536, b"", OverflowError, "out of range integral type conversion attempted"),
    ],
)
def test_refused_injections_append_nothing(started, identifier, payload, error, text):
    client, handle = started
    with pytest.raises(error) as raised:
        handle.inject_response(identifier, payload)
    assert str(raised.value) == text
    handle.inject_response(255, b"\x01")
    assert client.cancel(timeout_seconds=5.0) is True
    assert client.cancel(timeout_seconds=0.05) is False  # only the one good answer was there


def test_a_failing_iteration_is_raised_as_it_comes(started):
    class Broken:
        def __len__(self):
            raise ValueError("no length")

        def __getitem__(self, index):
            if index == 1:
                raise LookupError("second item")
            return 1

    with pytest.raises(LookupError, match="second item"):
        started[1].inject_response(255, Broken())


def test_a_length_that_promises_more_than_the_sequence_yields_only_sizes_the_buffer():
    # Under a 1 GiB address-space limit a buffer sized from the length hint
    # (4 GiB) cannot be had. The sanitizer runtime reserves far more than that
    # up front, so a sanitized run goes without the limit.
    limit = "" if os.environ.get("ZELK_SANITIZED") else "resource.setrlimit(resource.RLIMIT_AS, (2**30, 2**30))"
    code = textwrap.dedent(f"""
        import resource
        {limit}
        import zelk_client

        class Liar:
            def __len__(self):
                return 2**32 - 1

            def __getitem__(self, index):
                if index > 0:
                    raise IndexError(index)
                return 1

        client, handle = zelk_client.ZELKClient.new_mock(timeout=0.01)
        handle.inject_response(255, Liar())
        client.start()
        print(client.cancel(timeout_seconds=5.0))
        client.stop()
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, "True\n"), result.stderr


def test_a_negative_wait_is_an_internal_failure(started):
    with pytest.raises(BaseException) as raised:
        started[1].wait_for_command_identifier(-1.0)
    assert type(raised.value).__name__ == "InternalFailure"
    assert str(raised.value) == "cannot convert float seconds to Duration: value is negative"
