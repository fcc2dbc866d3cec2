// ZELKDataPacket: one telemetry record as an immutable Python object, and the
// free list that lets a polling script reuse released packets instead of
// going back to the allocator for every sample.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "classes.hpp"
#include "records.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#endif

namespace zelk::py {

namespace {

// ---------------------------------------------------------------- the field table

// The one list of the record's fields: it drives the constructor's
// parameters, the attributes, __struct_fields__, as_dict and the class's text
// signature. Offsets are into the record.
struct PacketField {
    const char* name;
    std::size_t offset;
    bool f64;  // else f32
};

#define ZELK_PACKET_FIELD(field) \
    PacketField { #field, offsetof(ZELKData, field), std::is_same_v<decltype(ZELKData::field), double> }

constexpr PacketField FIELDS[] = {
    ZELK_PACKET_FIELD(timestamp_seconds),
    ZELK_PACKET_FIELD(temperature_celsius),
    ZELK_PACKET_FIELD(pressure_pascals),
    ZELK_PACKET_FIELD(raw_acceleration_x_gs),
    ZELK_PACKET_FIELD(raw_acceleration_y_gs),
    ZELK_PACKET_FIELD(raw_acceleration_z_gs),
    ZELK_PACKET_FIELD(raw_angular_rate_x_deg_per_s),
    ZELK_PACKET_FIELD(raw_angular_rate_y_deg_per_s),
    ZELK_PACKET_FIELD(raw_angular_rate_z_deg_per_s),
    ZELK_PACKET_FIELD(magnetic_field_x_microteslas),
    ZELK_PACKET_FIELD(magnetic_field_y_microteslas),
    ZELK_PACKET_FIELD(magnetic_field_z_microteslas),
    ZELK_PACKET_FIELD(est_position_x_meters),
    ZELK_PACKET_FIELD(est_position_y_meters),
    ZELK_PACKET_FIELD(est_position_z_meters),
    ZELK_PACKET_FIELD(est_velocity_x_meters_per_s),
    ZELK_PACKET_FIELD(est_velocity_y_meters_per_s),
    ZELK_PACKET_FIELD(est_velocity_z_meters_per_s),
    ZELK_PACKET_FIELD(est_acceleration_x_gs),
    ZELK_PACKET_FIELD(est_acceleration_y_gs),
    ZELK_PACKET_FIELD(est_acceleration_z_gs),
    ZELK_PACKET_FIELD(est_angular_rate_x_rad_per_s),
    ZELK_PACKET_FIELD(est_angular_rate_y_rad_per_s),
    ZELK_PACKET_FIELD(est_angular_rate_z_rad_per_s),
    ZELK_PACKET_FIELD(est_quaternion_w),
    ZELK_PACKET_FIELD(est_quaternion_x),
    ZELK_PACKET_FIELD(est_quaternion_y),
    ZELK_PACKET_FIELD(est_quaternion_z),
};

#undef ZELK_PACKET_FIELD

constexpr std::size_t FIELD_COUNT = std::size(FIELDS);

// The table is the whole record in its order: the f64 timestamp, then the f32
// fields back to back. A field added to the record without a row here, or a
// row out of order, stops the build.
constexpr bool table_covers_record() {
    if (FIELD_COUNT != 1 + ZELKData::FLOAT_FIELD_COUNT) return false;
    if (!FIELDS[0].f64 || FIELDS[0].offset != 0) return false;
    for (std::size_t i = 1; i < FIELD_COUNT; ++i) {
        if (FIELDS[i].f64 || FIELDS[i].offset != sizeof(double) + (i - 1) * sizeof(float)) return false;
    }
    return true;
}
static_assert(table_covers_record());
static_assert(std::is_trivially_copyable_v<ZELKData>);

constexpr auto FIELD_NAMES = [] {
    std::array<const char*, FIELD_COUNT> names{};
    for (std::size_t i = 0; i < FIELD_COUNT; ++i) names[i] = FIELDS[i].name;
    return names;
}();

double read_field(const ZELKData& record, const PacketField& field) {
    const auto* at = reinterpret_cast<const unsigned char*>(&record) + field.offset;
    if (field.f64) {
        double value;
        std::memcpy(&value, at, sizeof value);
        return value;
    }
    float value;
    std::memcpy(&value, at, sizeof value);
    return value;  // widening to double is exact
}

void write_field(ZELKData& record, const PacketField& field, double value) {
    auto* at = reinterpret_cast<unsigned char*>(&record) + field.offset;
    if (field.f64) {
        std::memcpy(at, &value, sizeof value);
        return;
    }
    const float narrowed = convert::narrow_f32(value);
    std::memcpy(at, &narrowed, sizeof narrowed);
}

using PacketObject = Instance<ZELKData>;

// ---------------------------------------------------------------- attributes

// Read-only members read straight from the record by the interpreter: no lock,
// no borrow (nothing changes a packet), and the interpreter's own
// AttributeError on assignment and deletion.
#if PY_VERSION_HEX >= 0x030C0000
constexpr int MEMBER_F64 = Py_T_DOUBLE;
constexpr int MEMBER_F32 = Py_T_FLOAT;
constexpr int MEMBER_READ_ONLY = Py_READONLY;
#else
constexpr int MEMBER_F64 = T_DOUBLE;
constexpr int MEMBER_F32 = T_FLOAT;
constexpr int MEMBER_READ_ONLY = READONLY;
#endif

// Not const: the slot takes a non-const pointer. The interpreter keeps
// pointers into this array for the life of the class.
constinit std::array<PyMemberDef, FIELD_COUNT + 1> packet_members = [] {
    std::array<PyMemberDef, FIELD_COUNT + 1> members{};
    for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
        members[i] = PyMemberDef{FIELDS[i].name, FIELDS[i].f64 ? MEMBER_F64 : MEMBER_F32,
                                 static_cast<Py_ssize_t>(offsetof(PacketObject, native) + FIELDS[i].offset),
                                 MEMBER_READ_ONLY, nullptr};
    }
    return members;  // the last entry stays zero: the end mark
}();

// ---------------------------------------------------------------- the free list

inline constexpr std::size_t DATA_PACKET_FREE_LIST_CAPACITY = 20;

// Held only for the few steps of taking or storing one slot, never across a
// call into the interpreter; a spin lock so that neither step can throw.
class SpinLock {
public:
    void lock() noexcept {
        while (flag_.test_and_set(std::memory_order_acquire)) {
            while (flag_.test(std::memory_order_relaxed)) std::this_thread::yield();
        }
    }
    void unlock() noexcept { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_;
};

// Released packets kept with their memory, as a stack: slots below `count_`
// are filled, the top is the most recently released. Made when the library
// loads, so it exists before any packet does. The memory belongs to the
// interpreter's allocator of one lifetime, so the next lifetime starts empty.
class PacketFreeList final : LifetimeBound {
public:
    // The most recently stored object, or null when none is held.
    PyObject* take() noexcept {
        lock_.lock();
        PyObject* object = count_ > 0 ? std::exchange(slots_[--count_], nullptr) : nullptr;
        lock_.unlock();
        return object;
    }
    // False when the list is full: the caller frees the object.
    bool store(PyObject* object) noexcept {
        lock_.lock();
        const bool kept = count_ < slots_.size();
        if (kept) slots_[count_++] = object;
        lock_.unlock();
        return kept;
    }

private:
    void forget() noexcept override {
        lock_.lock();
        count_ = 0;
        slots_.fill(nullptr);
        lock_.unlock();
    }

    SpinLock lock_;
    std::array<PyObject*, DATA_PACKET_FREE_LIST_CAPACITY> slots_{};
    std::size_t count_ = 0;
};

PacketFreeList free_list;

PyResult<PyObject*> build_packet_type();
TypeCell packet_cell(build_packet_type);

// The allocation slot. The class reference: the release slot drops it for
// every released packet, kept or freed (free_instance), and PyObject_Init
// takes it again on reuse, so a reused packet holds exactly one reference on
// its class, as a fresh one does. (Keeping the reference of a stored packet
// and taking another on reuse would leak one per reuse.)
PyObject* reused_packet(PyTypeObject* type) noexcept {
    PyObject* reused = free_list.take();
    return reused != nullptr ? PyObject_Init(reused, type) : nullptr;
}

// A fresh packet is not zeroed first: the class takes no part in cycle
// collection and every caller constructs the record in place at once, so the
// generic slot's clearing of the whole object would only double the writes of
// a large backlog.
PyObject* fresh_packet(PyTypeObject* type) noexcept {
    void* memory = PyObject_Malloc(sizeof(PacketObject));
    if (memory == nullptr) return PyErr_NoMemory();
    return PyObject_Init(static_cast<PyObject*>(memory), type);
}

PyObject* data_packet_alloc(PyTypeObject* type, Py_ssize_t items) noexcept {
    if (items == 0 && type == packet_cell.peek()) {
        if (PyObject* reused = reused_packet(type)) return reused;
        return fresh_packet(type);
    }
    return PyType_GenericAlloc(type, items);
}

// The memory half of a release: the release slot has dealt with the record
// (which owns nothing) and deals with the class reference.
void data_packet_free(void* memory) noexcept {
    if (free_list.store(static_cast<PyObject*>(memory))) return;
    PyObject_Free(memory);  // the class takes no part in cycle collection
}

// A new packet holding `record`, from the free list when it has one. Null
// with the interpreter's error when no memory can be had.
inline PyObject* new_packet(PyTypeObject* type, const ZELKData& record) {
    PyObject* object = data_packet_alloc(type, 0);
    if (object != nullptr) new (&native_of<ZELKData>(object)) ZELKData(record);
    return object;
}

// ---------------------------------------------------------------- methods

constexpr FunctionDesc NEW_DESC{"ZELKDataPacket", "__new__", FIELD_NAMES, FIELD_COUNT};

PyObject* data_packet_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return entry([&]() -> PyResult<PyObject*> {
        Arguments<FIELD_COUNT> arguments(NEW_DESC);
        ZCHECK(arguments.match(args, kwargs));
        ZELKData record;
        for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
            ZTRY(value, arguments.f64(i));
            write_field(record, FIELDS[i], value);
        }
        return new_instance(type, std::move(record));
    });
}

PyObject* data_packet_default_zero(PyObject*, PyObject*) {
    return entry([]() -> PyResult<PyObject*> {
        ZELKData record;
        record.est_quaternion_w = 1.0F;  // the identity attitude
        return data_packet_to_python(record);
    });
}

// The text of the pending exception, taken out of the interpreter.
std::string take_pending_text() {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exception = PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *exception = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &exception, &traceback);
    PyErr_NormalizeException(&type, &exception, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
#endif
    std::string text;
    if (exception == nullptr) return text;
    if (PyObject* str = PyObject_Str(exception)) {
        if (const char* utf8 = PyUnicode_AsUTF8(str)) text = utf8;
        Py_DECREF(str);
    }
    PyErr_Clear();  // a failure to render the text leaves only the prefix
    Py_DECREF(exception);
    return text;
}

PyResult<void> insert_field(PyObject* dict, const ZELKData& record, const PacketField& field) {
    PyObject* value = PyFloat_FromDouble(read_field(record, field));
    const bool inserted = value != nullptr && PyDict_SetItemString(dict, field.name, value) == 0;
    Py_XDECREF(value);
    if (!inserted) return fail(PyError::pending());
    return {};
}

PyObject* data_packet_as_dict(PyObject* self, PyObject*) {
    return entry([&]() -> PyResult<PyObject*> {
        const ZELKData& record = native_of<ZELKData>(self);
        ZTRY(dict, owned(PyDict_New()));
        for (const PacketField& field : FIELDS) {
            if (!insert_field(dict, record, field)) {
                Py_DECREF(dict);
                return fail(PyError::lazy(PyExc_ValueError, "Failed to serialize packet: " + take_pending_text()));
            }
        }
        return dict;
    });
}

PyMethodDef packet_methods[] = {
    {"default_zero", data_packet_default_zero, METH_NOARGS | METH_STATIC, ZELK_DOC("default_zero()", "")},
    {"as_dict", data_packet_as_dict, METH_NOARGS, ZELK_DOC("as_dict($self)", "")},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------- the class

// "ZELKDataPacket(<the 28 names>)", the signature block's end, the sentence.
// Made once; the interpreter copies it into the class, but it is kept anyway
// so that the pointer handed over stays good whatever the version does.
const char* class_doc() {
    static const std::string doc = [] {
        std::string text = "ZELKDataPacket(";
        for (std::size_t i = 0; i < FIELD_COUNT; ++i) text.append(i > 0 ? ", " : "").append(FIELDS[i].name);
        return text.append(")\n--\n\nRepresents a decoded ZELK telemetry packet with converted physical units.");
    }();
    return doc.c_str();
}

PyResult<PyObject*> struct_fields_list() {
    ZTRY(list, owned(PyList_New(FIELD_COUNT)));
    for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
        PyObject* name = PyUnicode_FromString(FIELDS[i].name);
        if (name == nullptr) {
            Py_DECREF(list);
            return fail(PyError::pending());
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), name);
    }
    return list;
}

PyResult<PyObject*> build_packet_type() {
    ZTRY(type, make_heap_type({
                   "builtins.ZELKDataPacket",
                   sizeof(PacketObject),
                   true,
                   class_doc(),
                   {
                       {Py_tp_new, reinterpret_cast<void*>(data_packet_new)},
                       {Py_tp_alloc, reinterpret_cast<void*>(data_packet_alloc)},
                       {Py_tp_free, reinterpret_cast<void*>(data_packet_free)},
                       {Py_tp_dealloc, reinterpret_cast<void*>(release_instance<ZELKData>)},
                       {Py_tp_members, packet_members.data()},
                       {Py_tp_methods, packet_methods},
                   },
               }));
    auto fields = struct_fields_list();
    if (!fields) {
        Py_DECREF(type);
        return fail(std::move(fields).error());
    }
    const int set = PyObject_SetAttrString(type, "__struct_fields__", *fields);
    Py_DECREF(*fields);
    if (set < 0) {
        Py_DECREF(type);
        return fail(PyError::pending());
    }
    return type;
}

}  // namespace

PyResult<PyTypeObject*> data_packet_type() { return packet_cell.get(); }

PyResult<PyObject*> data_packet_to_python(const ZELKData& record) {
    ZTRY(type, data_packet_type());
    return owned(new_packet(type, record));
}

PyResult<PyObject*> data_packets_to_list(const std::deque<ZELKData>& records) {
    // The class once for the whole list: the loop touches only the free list
    // and the allocator.
    ZTRY(type, data_packet_type());
    ZTRY(list, owned(PyList_New(static_cast<Py_ssize_t>(records.size()))));
    // Once the free list runs dry the rest of the batch goes straight to the
    // allocator: a long backlog would otherwise take the free list's lock once
    // per record for nothing. A packet another thread releases meanwhile
    // serves the next call.
    bool reusing = true;
    Py_ssize_t i = 0;
    for (const ZELKData& record : records) {
        PyObject* packet = reusing ? reused_packet(type) : nullptr;
        if (packet == nullptr) {
            reusing = false;
            packet = fresh_packet(type);
        }
        if (packet == nullptr) {
            Py_DECREF(list);  // the slots not yet filled are null, which the list's release skips
            return fail(PyError::pending());
        }
        new (&native_of<ZELKData>(packet)) ZELKData(record);
        PyList_SET_ITEM(list, i++, packet);
    }
    return list;
}

}  // namespace zelk::py
