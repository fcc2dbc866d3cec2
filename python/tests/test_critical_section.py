"""The module's critical-section guard, built as a free-threaded extension
would be (Py_GIL_DISABLED) against every set of Python headers at hand: where
the interpreter has critical sections (3.13 on), a section opened by the guard
ends on every way out of its scope, an exception included; before 3.13 the
guard builds and does nothing."""

import glob
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

SOURCES = Path(__file__).resolve().parents[1] / "src"

# Stands in for the interpreter's two calls and tells whether every section
# begun was ended, innermost first.
PROGRAM = r"""
#include "critical_section.hpp"

#include <cstdio>
#include <new>
#include <vector>

#if ZELK_CRITICAL_SECTIONS
static std::vector<PyCriticalSection*> open_sections;
static int begun = 0;
extern "C" void PyCriticalSection_Begin(PyCriticalSection* c, PyObject*) {
    ++begun;
    open_sections.push_back(c);
}
extern "C" void PyCriticalSection_End(PyCriticalSection* c) {
    if (!open_sections.empty() && open_sections.back() == c) open_sections.pop_back();
}
#endif

int main() {
    PyObject* object = nullptr;  // never looked at
    try {
        zelk::py::CriticalSection outer(object);
        zelk::py::CriticalSection inner(object);
        throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
    { zelk::py::CriticalSection hold(object); }
#if ZELK_CRITICAL_SECTIONS
    std::printf("sections %d, left open %zu\n", begun, open_sections.size());
#else
    std::printf("no sections\n");
#endif
}
"""


def python_headers():
    """The include directory of this interpreter and of any other one found
    (on the path, or installed with pyenv), with each one's version."""
    found = {sysconfig.get_paths()["include"]: sys.version_info[:2]}
    for name in ("python3.12", "python3.13", "python3.13t", "python3.14", "python3.14t"):
        exe = shutil.which(name)
        if exe is None:
            continue
        probe = subprocess.run([exe, "-c", "import sys, sysconfig; print(sysconfig.get_paths()['include']);"
                                "print(*sys.version_info[:2])"], capture_output=True, text=True)
        if probe.returncode == 0:
            include, version = probe.stdout.split("\n")[:2]
            found[include] = tuple(map(int, version.split()))
    pyenv = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    for include in glob.glob(os.path.join(pyenv, "versions", "3.*", "include", "python3.*")):
        minor = Path(include).name.removeprefix("python3.").rstrip("t")
        if minor.isdigit():
            found.setdefault(include, (3, int(minor)))
    # The module itself needs 3.11 or later.
    return sorted(((i, v) for i, v in found.items() if v >= (3, 11)), key=lambda item: item[1])


HEADERS = python_headers()


@pytest.mark.parametrize("include, version", HEADERS, ids=[f"{v[0]}.{v[1]}" for _, v in HEADERS])
def test_a_section_ends_on_every_way_out(tmp_path, include, version):
    compiler = shutil.which(os.environ.get("CXX", "c++"))
    if compiler is None:
        pytest.skip("no C++ compiler")
    source = tmp_path / "guard.cpp"
    source.write_text(PROGRAM)
    program = tmp_path / "guard"
    build = subprocess.run([compiler, "-std=c++20", "-Wall", "-Wextra", "-Werror", "-DPy_GIL_DISABLED=1",
                            f"-I{SOURCES}", f"-I{include}", str(source), "-o", str(program)],
                           capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(program)], capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    expected = "sections 3, left open 0\n" if version >= (3, 13) else "no sections\n"
    assert run.stdout == expected
