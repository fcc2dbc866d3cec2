"""The interpreter exits while a thread waits in the module, or while a
sub-interpreter still holds a client: the process ends normally."""

import importlib.util
import subprocess
import sys
import textwrap

import pytest

# A daemon thread starts a one-second wait; the object left in sys.modules
# keeps the finalization busy for two seconds, so the wait ends while the
# interpreter is finalizing.
WAIT_ENDS_DURING_EXIT = """
import sys, threading, time, zelk_client as z

def worker():
    {wait}

threading.Thread(target=worker, daemon=True).start()

class Slow:
    def __del__(self, sleep=time.sleep):
        sleep(2.0)

sys.modules["slow_to_finalize"] = Slow()
time.sleep(0.2)
"""

WAITS = {
    "handle_wait": "c, h = z.ZELKClient.new_mock(); h.wait_for_command_identifier(1.0)",
    "request": "c, h = z.ZELKClient.new_mock(); c.start(); c.get_device_info(1.0)",
    "get_data_packets_block": "c, h = z.ZELKClient.new_mock(timeout=1.0); c.get_data_packets(block=True)",
}

# The everyday form: a daemon reader polls with short waits while the main
# thread ends, so its waits end at any moment of the exit.
DAEMON_READER = """
import threading, time, zelk_client as z

def reader():
    c, h = z.ZELKClient.new_mock(timeout=0.01)
    c.start()
    while True:
        try:
            c.get_data_packets(block=True)
        except OSError:
            pass

threading.Thread(target=reader, daemon=True).start()
time.sleep(0.05)
"""
DAEMON_READER_RUNS = 20

# A sub-interpreter that imported the module first keeps a started client
# until the process exit releases it. It says "held" once it holds one:
# interpreters that load the module in the main interpreter first (3.13)
# refuse it in the sub-interpreter.
SUB_INTERPRETER = """
try:
    import _interpreters as interpreters
    interp = interpreters.create("legacy")
    run = interpreters.exec
except ImportError:
    import _xxsubinterpreters as interpreters
    try:
        interp = interpreters.create(isolated=False)
    except TypeError:
        interp = interpreters.create()
    run = interpreters.run_string

run(interp, '''
import builtins, zelk_client
c, h = zelk_client.ZELKClient.new_mock()
c.start()
builtins.kept = (c, h)
print("held", flush=True)
''')
"""


def start_python(code):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def assert_ends_normally(process, expected_warning=None):
    out, err = process.communicate(timeout=60)
    if expected_warning is not None:
        err = "".join(line for line in err.splitlines(keepends=True) if expected_warning not in line)
    assert (process.returncode, err) == (0, ""), out
    return out


@pytest.mark.parametrize("wait", WAITS.values(), ids=WAITS.keys())
def test_a_wait_that_ends_during_the_exit(wait):
    assert_ends_normally(start_python(WAIT_ENDS_DURING_EXIT.format(wait=wait)))


def test_a_daemon_reader_at_exit():
    processes = [start_python(DAEMON_READER) for _ in range(DAEMON_READER_RUNS)]
    for process in processes:
        assert_ends_normally(process)


def test_a_sub_interpreter_holding_a_client_at_exit():
    if not any(importlib.util.find_spec(name) for name in ("_interpreters", "_xxsubinterpreters")):
        pytest.skip("this interpreter has no sub-interpreter module")
    # From 3.14 on the interpreter warns at exit about the sub-interpreter
    # that the script leaves open on purpose.
    out = assert_ends_normally(start_python(SUB_INTERPRETER), expected_warning="remaining subinterpreters")
    if out != "held\n":
        pytest.skip("a sub-interpreter of this interpreter cannot hold a client")
