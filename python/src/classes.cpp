/*
 * Turns a HeapTypeSpec into a heap type: the doc slot comes first when the doc is non-empty, then
 * the spec's own slots, and instantiation is disallowed when the spec asks for it.
 */
#include "classes.hpp"

namespace zelk::py {

PyResult<PyObject*> make_heap_type(const HeapTypeSpec& spec) {
    std::vector<PyType_Slot> slots;
    slots.reserve(spec.slots.size() + 2);
    if (spec.doc != nullptr && *spec.doc != '\0') slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
    slots.insert(slots.end(), spec.slots.begin(), spec.slots.end());
    // The zero slot ends the array that PyType_FromSpec reads.
    slots.push_back({0, nullptr});
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    if (!spec.instantiable) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec type_spec{spec.full_name, spec.basic_size, 0, flags, slots.data()};
    return owned(PyType_FromSpec(&type_spec));
}

}  // namespace zelk::py
