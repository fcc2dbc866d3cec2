#pragma once
// A critical section on one object for the length of a scope. On a
// free-threaded build it locks the object against other threads and ends on
// every way out of the scope, a C++ exception included, so that no exception
// can leave the object locked and the thread's stack of critical sections
// pointing into a dead frame. With the GIL (and before 3.13, which has no
// such sections) it is nothing: the GIL already excludes other threads.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030D0000
#define ZELK_CRITICAL_SECTIONS 1
#else
#define ZELK_CRITICAL_SECTIONS 0
#endif

namespace zelk::py {

class CriticalSection {
public:
#if ZELK_CRITICAL_SECTIONS
    explicit CriticalSection(PyObject* object) { PyCriticalSection_Begin(&section_, object); }
    ~CriticalSection() { PyCriticalSection_End(&section_); }
#else
    explicit CriticalSection(PyObject*) {}
#endif
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

private:
#if ZELK_CRITICAL_SECTIONS
    PyCriticalSection section_;
#endif
};

}  // namespace zelk::py
