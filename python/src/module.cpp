// The module's initialiser: one module per lifetime of the interpreter,
// owned by the first interpreter that imports it.

#include "classes.hpp"

#ifndef ZELK_VERSION
#error "ZELK_VERSION must name the project version"
#endif

namespace zelk::py {

namespace {

// A single-phase definition: PyModule_Create2 builds the module from it directly, with no slots
// and no traverse, clear or free hooks.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "zelk_client",
    "",       // the module's __doc__ is the empty string
    0,        // no per-module state
    nullptr,  // no module-level functions
    nullptr, nullptr, nullptr, nullptr,
};

// Appends `name` to the module's __all__ (made on first use), then sets the attribute.
PyResult<void> add_attribute(PyObject* module, const char* name, PyObject* value) {
    // An AttributeError only means __all__ does not exist yet. Any other lookup error is passed
    // on.
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail(PyError::pending());
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr) return fail(PyError::pending());
        // PyModule_AddObjectRef takes its own reference, so `all` still holds one reference here,
        // just as after a successful lookup. The shared release below drops it in both cases.
        if (PyModule_AddObjectRef(module, "__all__", all) < 0) {
            Py_DECREF(all);
            return fail(PyError::pending());
        }
    }
    PyObject* text = PyUnicode_FromString(name);
    // A failed append still drops the string and list references before the error is returned.
    const bool appended = text != nullptr && PyList_Append(all, text) == 0;
    Py_XDECREF(text);
    Py_DECREF(all);
    if (!appended || PyModule_AddObjectRef(module, name, value) < 0) return fail(PyError::pending());
    return {};
}

struct ClassEntry {
    const char* name;
    PyResult<PyTypeObject*> (*type)();
};

// This order is the order of __all__ and of class creation. The first class that fails to build
// stops the import.
constexpr ClassEntry CLASSES[] = {
    {"ZELKClient", client_type},
    {"MockDeviceHandle", mock_device_handle_type},
    {"ZELKDataPacket", data_packet_type},
    {"DeviceProtocol", device_protocol_type},
    {"DeviceInfo", device_info_type},
    {"DeviceConfig", device_config_type},
    {"CalibrationValues", calibration_values_type},
};

// Every class getter runs here, so all seven classes exist once the module does. __version__ is
// added last, from the build-time ZELK_VERSION string.
PyResult<void> init_module(PyObject* module) {
    for (const ClassEntry& entry : CLASSES) {
        ZTRY(type, entry.type());
        ZCHECK(add_attribute(module, entry.name, reinterpret_cast<PyObject*>(type)));
    }
    PyObject* version = PyUnicode_FromString(ZELK_VERSION);
    if (version == nullptr) return fail(PyError::pending());
    auto added = add_attribute(module, "__version__", version);
    // add_attribute took its own reference, so the local one is dropped whatever the result.
    Py_DECREF(version);
    return added;
}

PyResult<PyObject*> build_module() {
    PyObject* module = PyModule_Create2(&module_definition, PYTHON_API_VERSION);
    if (module == nullptr) return fail(PyError::pending());
#ifdef Py_GIL_DISABLED
    // On a free-threaded build the module declares that it does not need the GIL, so importing it
    // does not turn the GIL back on.
    if (PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
        Py_DECREF(module);
        return fail(PyError::pending());
    }
#endif
    // On failure the partly filled module is dropped and init_module's error is returned.
    if (auto body = init_module(module); !body) {
        Py_DECREF(module);
        return fail(std::move(body).error());
    }
    return module;
}

// The interpreter that the module belongs to, claimed by its first import.
class OwnerInterpreter final : LifetimeBound {
public:
    // First means this interpreter has just taken ownership, Again means it already owned the
    // module (a repeat import), and Refused means another interpreter owns it.
    enum class Claim { First, Again, Refused };

    // One compare-and-swap: only the first interpreter to get here owns it.
    Claim claim(std::int64_t id) noexcept {
        // Example: the main interpreter with id 0 swaps NONE for 0 and gets First. A second import
        // from 0 fails the swap with expected set to 0, which equals the id, so Again. An
        // interpreter with id 1 sees expected 0 and gets Refused.
        std::int64_t expected = NONE;
        if (id_.compare_exchange_strong(expected, id)) return Claim::First;
        return expected == id ? Claim::Again : Claim::Refused;
    }

private:
    static constexpr std::int64_t NONE = -1;
    // Resetting to NONE lets the next lifetime's interpreter claim the module afresh.
    void forget() noexcept override { id_.store(NONE); }

    std::atomic<std::int64_t> id_{NONE};
};

OwnerInterpreter owner_interpreter;
PyOnceCell module_cell;

PyResult<PyObject*> import_module() {
    // A negative id means the lookup failed and an error is already set.
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return fail(PyError::pending());
    switch (owner_interpreter.claim(id)) {
        // Only the first claim registers the end-of-finalisation forgetting, so it is registered
        // once per lifetime.
        case OwnerInterpreter::Claim::First: LifetimeBound::forget_when_the_interpreter_ends(); break;
        case OwnerInterpreter::Claim::Again: break;
        case OwnerInterpreter::Claim::Refused:
            return fail(PyError::lazy(PyExc_ImportError,
                                      "zelk_client does not support sub-interpreters: it is already loaded in "
                                      "another interpreter of this process"));
    }
    // The module is built once per lifetime. Repeat imports in the owner interpreter get the same
    // object, with a new reference for the caller.
    ZTRY(module, module_cell.get_or_init(build_module));
    Py_INCREF(module);
    return module;
}

}  // namespace

}  // namespace zelk::py

// entry converts the PyResult into the object-or-null return of a module initialiser.
PyMODINIT_FUNC PyInit_zelk_client() {
    return zelk::py::entry([] { return zelk::py::import_module(); });
}
