"""Import rules and the shape of the seven classes."""

import subprocess
import sys
import textwrap

import pytest

import zelk_client

CLASS_NAMES = [
    "ZELKClient",
    "MockDeviceHandle",
    "ZELKDataPacket",
    "DeviceProtocol",
    "DeviceInfo",
    "DeviceConfig",
    "CalibrationValues",
]


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)


def test_module_attributes():
    assert zelk_client.__all__ == CLASS_NAMES + ["__version__"]
    assert zelk_client.__version__ == "1.1.2"
    assert zelk_client.__doc__ == ""
    assert not hasattr(zelk_client, "InternalFailure")
    assert [name for name in vars(zelk_client) if not name.startswith("__")] == CLASS_NAMES


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_classes_are_builtins_and_closed(name):
    cls = getattr(zelk_client, name)
    assert (cls.__module__, cls.__qualname__, cls.__name__) == ("builtins", name, name)
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


@pytest.mark.parametrize("name", ["MockDeviceHandle", "DeviceInfo", "DeviceConfig", "DeviceProtocol",
                                  "CalibrationValues"])
def test_classes_without_constructor_cannot_be_called(name):
    with pytest.raises(TypeError):
        getattr(zelk_client, name)()


def test_instances_take_no_new_attributes_or_weak_references():
    import weakref

    client, handle = zelk_client.ZELKClient.new_mock()
    for obj in (client, handle):
        with pytest.raises(AttributeError):
            obj.anything = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)


def test_signatures_and_docs():
    ZELKClient = zelk_client.ZELKClient
    assert ZELKClient.__text_signature__ == "(port_name, baud_rate=2000000, timeout=0.1)"
    assert ZELKClient.start.__text_signature__ == "($self)"
    assert ZELKClient.new_mock.__text_signature__ == "(timeout=0.1)"
    assert zelk_client.MockDeviceHandle.__doc__ is None


def test_reimport_returns_the_same_module_and_classes():
    result = run_python("""
        import sys
        import zelk_client as first
        cls = first.ZELKClient
        del sys.modules["zelk_client"]
        import zelk_client as second
        assert second is first, "a second module object"
        assert second.ZELKClient is cls
        print("ok")
    """)
    assert result.stdout.strip() == "ok", result.stderr


def test_two_threads_importing_get_one_module():
    result = run_python("""
        import importlib, threading
        barrier = threading.Barrier(8)
        modules = []
        def load():
            barrier.wait()
            modules.append(importlib.import_module("zelk_client"))
        threads = [threading.Thread(target=load) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert len(modules) == 8 and all(m is modules[0] for m in modules)
        print("ok")
    """)
    assert result.stdout.strip() == "ok", result.stderr


def test_a_sub_interpreter_gets_import_error():
    result = run_python("""
        import os, zelk_client, _testcapi
        read, write = os.pipe()
        code = (
            "import os\\n"
            "try:\\n"
            "    import zelk_client\\n"
            "    verdict = b'imported'\\n"
            "except ImportError as e:\\n"
            "    verdict = ('ImportError: ' + str(e)).encode()\\n"
            f"os.write({write}, verdict)\\n"
        )
        _testcapi.run_in_subinterp(code)
        os.close(write)
        print(os.read(read, 1000).decode())
        assert zelk_client.ZELKClient.new_mock()[0].is_running() is False
    """)
    assert result.stdout.startswith("ImportError: "), result.stdout + result.stderr
    assert "sub-interpreters" in result.stdout
