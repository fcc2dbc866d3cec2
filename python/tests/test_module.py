"""Import rules and the shape of the seven classes."""

import os
import shutil
import subprocess
import sys
import sysconfig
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


# A program that embeds the interpreter, imports the module and uses it, ends
# the interpreter, and does it all again: each lifetime of the interpreter
# must build its own module. A sub-interpreter beside the second one is still
# refused.
EMBEDDING_PROGRAM = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static const char *use_the_module =
    "import zelk_client\n"
    "assert zelk_client.__version__ == '1.1.2', zelk_client.__version__\n"
    "assert zelk_client.DeviceProtocol.UART != zelk_client.DeviceProtocol.USB\n"
    "packet = zelk_client.ZELKDataPacket(*range(28))\n"
    "assert packet.temperature_celsius == 1.0\n"
    "client, handle = zelk_client.ZELKClient.new_mock(timeout=0.01)\n"
    "client.start()\n"
    "handle.inject_response(255, b'\\x01')\n"
    "assert client.cancel(timeout_seconds=5.0) is True\n"
    "assert handle.wait_for_command_identifier(5.0) == 255\n"
    "client.stop()\n"
    "try:\n"
    "    zelk_client.ZELKClient.new_mock(timeout=-1.0)\n"
    "except BaseException as e:\n"
    "    assert type(e).__name__ == 'InternalFailure', type(e)\n"
    "print('lifetime ok', flush=True)\n";

static const char *import_in_sub_interpreter =
    "try:\n"
    "    import zelk_client\n"
    "    print('sub-interpreter imported it', flush=True)\n"
    "except ImportError:\n"
    "    print('sub-interpreter refused', flush=True)\n";

int main(void) {
    for (int lifetime = 0; lifetime < 2; ++lifetime) {
        Py_Initialize();
        if (PyRun_SimpleString(use_the_module) != 0) return 1;
        if (lifetime == 1) {
            PyThreadState *main_thread = PyThreadState_Get();
            PyThreadState *sub = Py_NewInterpreter();
            if (sub == NULL) return 2;
            PyRun_SimpleString(import_in_sub_interpreter);
            Py_EndInterpreter(sub);
            PyThreadState_Swap(main_thread);
        }
        if (Py_FinalizeEx() != 0) return 3;
    }
    return 0;
}
"""


def embedding_build_command(source, program):
    """The compiler command that builds `source` into `program` against this
    interpreter, or None when there is no compiler or no config script."""
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    version = sysconfig.get_config_var("VERSION")
    config = os.path.join(sysconfig.get_config_var("BINDIR") or "", f"python{version}-config")
    if compiler is None or not os.access(config, os.X_OK):
        return None
    flags = subprocess.run([config, "--embed", "--cflags", "--ldflags"], capture_output=True, text=True, check=True)
    libdir = sysconfig.get_config_var("LIBDIR")
    # A static libpython must export its symbols to the extension module.
    linkforshared = sysconfig.get_config_var("LINKFORSHARED") or ""
    return [compiler, str(source), "-o", str(program), *flags.stdout.split(), *linkforshared.split(),
            f"-Wl,-rpath,{libdir}"]


def test_a_new_lifetime_of_the_interpreter_builds_a_working_module(tmp_path):
    source = tmp_path / "embed.c"
    source.write_text(EMBEDDING_PROGRAM)
    program = tmp_path / "embed"
    command = embedding_build_command(source, program)
    if command is None:
        pytest.skip("no C compiler or no python-config script for this interpreter")
    built = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert built.returncode == 0, built.stderr
    module_dir = os.path.dirname(zelk_client.__file__)
    env = dict(os.environ, PYTHONHOME=f"{sys.base_prefix}:{sys.base_exec_prefix}",
               PYTHONPATH=os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")])))
    result = subprocess.run([str(program)], capture_output=True, text=True, timeout=60, env=env)
    assert (result.returncode, result.stdout) == (0, "lifetime ok\nlifetime ok\nsub-interpreter refused\n"), \
        result.stdout + result.stderr
