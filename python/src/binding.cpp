/*
 * Glue between the C++ client and CPython. PyError carries a failure in one of three forms:
 * already raised in the interpreter (Pending), built later from a type and a text (Lazy), or an
 * internal failure raised as a BaseException subclass made once per interpreter lifetime. Detached
 * releases the GIL around a blocking wait and lets keep_waiting re-attach briefly to run signal
 * handlers. Borrow keeps a counter-style flag for shared or exclusive use, and ThreadBound ties an
 * object to the thread number that made it. match_arguments fills parameter slots from vectorcall
 * or tuple/dict calls, and convert turns Python objects into C++ values, reporting each failure as
 * a PyError.
 */
#include "binding.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "critical_section.hpp"
#include "lifetime.hpp"

namespace zelk::py {

namespace {

// The exception being raised, normalised, taken out of the interpreter.
PyObject* take_raised() {
#if PY_VERSION_HEX >= 0x030C0000
    // On 3.12 and later the raised exception comes back as one owned object, already normalised,
    // with its traceback attached.
    return PyErr_GetRaisedException();
#else
    // Older API: fetch the triple, normalise it, and fold the traceback into the value so that one
    // owned object carries it all, as the newer call returns. The type and traceback references
    // are dropped, and nullptr means nothing was raised.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// Hands a taken exception back to the interpreter (the reference is stolen).
void restore_raised(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    // Nothing was taken, so nothing is put back.
    if (exception == nullptr) return;
    // PyErr_Restore steals all three references, so the type gets its own here.
    // PyException_GetTraceback already returns a new reference, which Restore then takes over.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    Py_INCREF(type);
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

// A Python str from our texts; a stray invalid byte (an OS message in a
// foreign locale, say) shows as U+FFFD instead of failing the raise.
PyObject* text_object(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// If the text cannot become a str, the decoding error stays raised in place of the intended one.
void set_exception(PyObject* type, const std::string& text) {
    PyObject* message = text_object(text);
    if (message == nullptr) return;
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

// Gives the qualified type name for messages, falling back to tp_name whenever a lookup fails.
// Each failure's error is cleared so that none leaks into the caller.
std::string qualified_type_name(PyObject* object) {
    PyObject* name = PyType_GetQualName(Py_TYPE(object));
    if (name == nullptr) {
        PyErr_Clear();
        return Py_TYPE(object)->tp_name;
    }
    const char* utf8 = PyUnicode_AsUTF8(name);
    std::string text = utf8 != nullptr ? utf8 : Py_TYPE(object)->tp_name;
    if (utf8 == nullptr) PyErr_Clear();
    Py_DECREF(name);
    return text;
}

// Joins names the way Python's own messages do: one gives 'a', two give 'a' and 'b', and three
// give 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        text.append("'").append(names[i]).append("'");
    }
    return text;
}

// Finds the parameter a keyword names; params.size() when none.
std::size_t parameter_index(const FunctionDesc& desc, PyObject* keyword) {
    // Matches each name as ASCII; the first parameter with that name wins.
    for (std::size_t i = 0; i < desc.params.size(); ++i)
        if (PyUnicode_CompareWithASCIIString(keyword, desc.params[i]) == 0) return i;
    return desc.params.size();
}

// Builds Python's wording: "f() takes 2 positional arguments but 3 were given", or "takes from 1
// to 3" when some parameters are optional.
PyResult<void> too_many_positional(const FunctionDesc& desc, Py_ssize_t given) {
    const std::size_t n = desc.params.size();
    std::string text = desc.full_name();
    if (desc.required == n) {
        text.append(" takes ").append(std::to_string(n));
    } else {
        text.append(" takes from ").append(std::to_string(desc.required)).append(" to ").append(std::to_string(n));
    }
    text.append(" positional arguments but ").append(std::to_string(given)).append(given == 1 ? " was given" : " were given");
    return fail(PyError::type_error(std::move(text)));
}

PyResult<void> place_keyword(const FunctionDesc& desc, PyObject* keyword, PyObject* value,
                             std::span<PyObject*> slots) {
    const std::size_t index = parameter_index(desc, keyword);
    // Fails for a keyword naming no parameter, and for one whose slot is already filled by a
    // positional argument or an earlier keyword. This only works if the slots start out null.
    if (index == desc.params.size() || slots[index] != nullptr) {
        const char* name = PyUnicode_AsUTF8(keyword);
        // A keyword that cannot be encoded leaves its encoding error raised.
        if (name == nullptr) return fail(PyError::pending());
        std::string text = desc.full_name();
        text.append(index == desc.params.size() ? " got an unexpected keyword argument '"
                                                 : " got multiple values for argument '")
            .append(name)
            .append("'");
        return fail(PyError::type_error(std::move(text)));
    }
    // The slot borrows the value: no reference is taken, so the caller's arguments must outlive
    // the slots.
    slots[index] = value;
    return {};
}

// Only the first desc.required parameters must be filled. Every missing one is named in a single
// error instead of stopping at the first.
PyResult<void> check_required(const FunctionDesc& desc, std::span<PyObject*> slots) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < desc.required; ++i)
        if (slots[i] == nullptr) missing.push_back(desc.params[i]);
    if (missing.empty()) return {};
    std::string text = desc.full_name();
    text.append(" missing ")
        .append(std::to_string(missing.size()))
        .append(missing.size() == 1 ? " required positional argument: " : " required positional arguments: ")
        .append(quoted_list(missing));
    return fail(PyError::type_error(std::move(text)));
}

// Recognises numpy's bool scalar by its type's module and name without importing numpy. Any failed
// lookup counts as "not a numpy bool", and its error is cleared.
bool is_numpy_bool(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__");
    if (module == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool from_numpy = PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "numpy") == 0;
    Py_DECREF(module);
    if (!from_numpy) return false;
    PyObject* name = PyType_GetName(type);
    if (name == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool is_bool = PyUnicode_CompareWithASCIIString(name, "bool_") == 0 ||
                         PyUnicode_CompareWithASCIIString(name, "bool") == 0;
    Py_DECREF(name);
    return is_bool;
}

PyResult<long> c_long(PyObject* object) {
    const long value = PyLong_AsLong(object);
    // -1 is also a valid value, so only a set error marks a failure.
    if (value == -1 && PyErr_Occurred()) return fail(PyError::pending());
    return value;
}

PyResult<unsigned long long> index_u64(PyObject* object) {
    // __index__ accepts ints and int-like objects but rejects floats. A negative value makes the
    // unsigned conversion raise OverflowError, which is left pending.
    PyObject* index = PyNumber_Index(object);
    if (index == nullptr) return fail(PyError::pending());
    const unsigned long long value = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail(PyError::pending());
    return value;
}

// A frame's length field is 32 bits wide.
constexpr std::size_t MAX_PAYLOAD_SIZE = std::numeric_limits<std::uint32_t>::max();

PyResult<Bytes> copy_bytes(const char* data, Py_ssize_t size) {
    // Rejects oversized input before copying, so the copy never goes beyond what a length field
    // can describe.
    if (static_cast<std::size_t>(size) > MAX_PAYLOAD_SIZE) return fail(PyError::overflow());
    return Bytes(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + size);
}

PyResult<Bytes> bytearray_bytes(PyObject* object) {
    // Another thread may resize the bytearray meanwhile on a free-threaded build.
    CriticalSection hold(object);
    // The lock is held across both reading the size and copying, so the two agree.
    return copy_bytes(PyByteArray_AS_STRING(object), PyByteArray_GET_SIZE(object));
}

// A sequence's length is a hint: it may promise far more items than it yields,
// so it pre-sizes the buffer only up to this and the buffer grows past it.
constexpr std::size_t MAX_PRESIZED_PAYLOAD = 64 * 1024;

// Converts any other sequence item by item through convert::u8, so each item must be an int from 0
// to 255. A failed size query is cleared, because iterating may still work.
PyResult<Bytes> iterated_bytes(PyObject* object) {
    Bytes bytes;
    const Py_ssize_t hint = PySequence_Size(object);
    if (hint < 0) PyErr_Clear();
    else bytes.reserve(std::min(static_cast<std::size_t>(hint), MAX_PRESIZED_PAYLOAD));
    PyObject* iterator = PyObject_GetIter(object);
    if (iterator == nullptr) return fail(PyError::pending());
    // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the
    // loop tells the two apart.
    while (PyObject* item = PyIter_Next(iterator)) {
        auto value = convert::u8(item);
        Py_DECREF(item);
        // Checked before each push, so the result never exceeds MAX_PAYLOAD_SIZE bytes. The
        // iterator is released on both error paths.
        if (!value || bytes.size() == MAX_PAYLOAD_SIZE) {
            Py_DECREF(iterator);
            if (!value) return fail(std::move(value).error());
            return fail(PyError::overflow());
        }
        bytes.push_back(*value);
    }
    Py_DECREF(iterator);
    if (PyErr_Occurred()) return fail(PyError::pending());
    return bytes;
}

}  // namespace

// ---------------------------------------------------------------- errors

PyError PyError::cast_failure(PyObject* object, const char* target) {
    // Produces, for example, "'dict' object cannot be cast as 'bool'".
    std::string text = "'";
    text.append(qualified_type_name(object)).append("' object cannot be cast as '").append(target).append("'");
    return type_error(std::move(text));
}

// Prefixes "argument 'name': " to TypeErrors only. A lazy error has its text edited. A pending one
// is swapped for a new TypeError with the prefixed message and the old cause. Every other error
// passes through unchanged.
PyError PyError::for_argument(const char* name) && {
    const std::string prefix = std::string("argument '").append(name).append("': ");
    if (kind_ == Kind::Lazy) {
        if (type_ == PyExc_TypeError) text_.insert(0, prefix);
        return std::move(*this);
    }
    if (kind_ != Kind::Pending) return std::move(*this);

    PyObject* first = take_raised();
    // The match is exact, so TypeError subclasses and other exceptions are put back untouched.
    if (first == nullptr || !Py_IS_TYPE(first, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
        restore_raised(first);
        return std::move(*this);
    }
    PyObject* first_text = PyObject_Str(first);
    PyObject* message = first_text != nullptr ? PyUnicode_FromFormat("%s%U", prefix.c_str(), first_text) : nullptr;
    PyObject* second = message != nullptr ? PyObject_CallOneArg(PyExc_TypeError, message) : nullptr;
    Py_XDECREF(first_text);
    Py_XDECREF(message);
    // When building the replacement fails, that new failure is what stays pending, and the
    // original is dropped.
    if (second == nullptr) {
        Py_DECREF(first);
        return pending();
    }
    // GetCause returns a new reference, which SetCause takes over.
    if (PyObject* cause = PyException_GetCause(first)) PyException_SetCause(second, cause);
    Py_DECREF(first);
    restore_raised(second);
    return pending();
}

void PyError::raise() && {
    switch (kind_) {
        case Kind::Pending:
            // A pending error with nothing actually raised would let a null return escape without
            // an exception, so a SystemError fills the gap.
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, NO_EXCEPTION_SET_TEXT);
            return;
        case Kind::Lazy:
            set_exception(type_, text_);
            return;
        case Kind::Internal:
            // If the class cannot be made, the error from making it stays raised instead.
            if (PyObject* type = internal_failure_type())
                set_exception(type, text_.empty() ? std::string(GENERIC_INTERNAL_FAILURE_TEXT) : text_);
            return;
    }
}

namespace {

// The exception class, made on first use in each lifetime of the interpreter.
class InternalFailureCell final : LifetimeBound {
public:
    std::atomic<PyObject*> type{nullptr};

private:
    // Only clears the pointer; the next internal_failure_type call then makes a fresh class.
    void forget() noexcept override { type.store(nullptr, std::memory_order_release); }
};

InternalFailureCell internal_failure;

}  // namespace

PyObject* internal_failure_type() {
    std::atomic<PyObject*>& cell = internal_failure.type;
    // Returns a borrowed reference; the cell keeps the one made by the thread that won.
    if (PyObject* type = cell.load(std::memory_order_acquire)) return type;
    PyObject* made = PyErr_NewExceptionWithDoc(
        "zelk_client.InternalFailure",
        "A broken expectation inside zelk_client; not an Exception, so `except Exception` lets it through.",
        PyExc_BaseException, nullptr);
    if (made == nullptr) return nullptr;
    PyObject* expected = nullptr;
    // Two threads may both make a class; the compare-exchange keeps exactly one, and the loser
    // drops its own and returns the winner's.
    if (!cell.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        Py_DECREF(made);  // another thread made it first
        return expected;
    }
    return made;
}

// ---------------------------------------------------------------- detaching

namespace {

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    // Py_IsFinalizing is public from 3.13; before that, only the underscored call exists.
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// A thread that may no longer enter the interpreter sleeps until the process ends.
[[noreturn]] void park_for_good() {
    // Sleeps forever, one day at a time.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void come_back(PyThreadState* state) noexcept {
    // Re-attaching while the interpreter shuts down would not return normally, so the thread parks
    // first.
    if (interpreter_finalizing()) park_for_good();
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        // The exit began between the check and the re-attach, and the
        // interpreter ended this thread with a forced unwind: it stops in this
        // handler, which must never be left (that would need a rethrow).
        park_for_good();
    }
}

// Only the main thread of the main interpreter runs signal handlers; asked
// while attached.
bool runs_signal_handlers() {
#if PY_VERSION_HEX >= 0x030D0000
    // A subinterpreter never runs signal handlers.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
    // The interpreter's own record of its main thread, as `threading` reads it.
    PyObject* thread_module = PyImport_ImportModule("_thread");
    PyObject* ident = thread_module != nullptr ? PyObject_CallMethod(thread_module, "_get_main_thread_ident", nullptr)
                                               : nullptr;
    Py_XDECREF(thread_module);
    if (ident == nullptr) {
        // Without the record every thread asks; the handlers run only where they may.
        PyErr_Clear();
        return true;
    }
    const unsigned long main_thread = PyLong_AsUnsignedLong(ident);
    Py_DECREF(ident);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return true;
    }
    return main_thread == PyThread_get_thread_ident();
#else
    return _PyOS_IsMainThread() != 0;
#endif
}

}  // namespace

// Must be constructed with the GIL held. During finalization the GIL is kept and state_ stays
// null, so neither the destructor nor keep_waiting re-attaches, and no signals are checked.
Detached::Detached(Signals signals)
    : checks_signals_(signals == Signals::Checked && !interpreter_finalizing()),
      state_(interpreter_finalizing() ? nullptr : PyEval_SaveThread()) {}

Detached::~Detached() {
    if (state_ != nullptr) come_back(state_);
}

// Meant to be polled while waiting detached. Each call re-attaches briefly, asks once whether this
// thread runs signal handlers, and caches the answer. Once a handler raises, it returns false from
// then on and leaves the handler's exception set. A thread that cannot run handlers takes the
// early return on every later call.
bool Detached::keep_waiting() {
    if (abandoned_ || state_ == nullptr || !checks_signals_) return !abandoned_;
    come_back(state_);
    if (!asked_thread_) {
        asked_thread_ = true;
        checks_signals_ = runs_signal_handlers();
    }
    if (checks_signals_) abandoned_ = PyErr_CheckSignals() < 0;
    state_ = PyEval_SaveThread();
    return !abandoned_;
}

// ---------------------------------------------------------------- borrows

PyResult<Borrow> Borrow::shared(BorrowFlag& flag) {
    // The state is -1 while exclusively borrowed, 0 when free, and the count of shared borrows
    // otherwise. A failed exchange reloads current and rechecks for -1 before retrying.
    std::int64_t current = flag.state.load(std::memory_order_relaxed);
    do {
        if (current == -1) return fail(PyError::lazy(PyExc_RuntimeError, "Already mutably borrowed"));
    } while (!flag.state.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed));
    return Borrow(&flag, Kind::Shared);
}

PyResult<Borrow> Borrow::exclusive(BorrowFlag& flag) {
    std::int64_t expected = 0;
    // Exclusive use is granted only from the free state 0, so it fails while any shared or
    // exclusive borrow is held.
    if (!flag.state.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed))
        return fail(PyError::lazy(PyExc_RuntimeError, "Already borrowed"));
    return Borrow(&flag, Kind::Exclusive);
}

PyResult<Borrow> Borrow::exclusive_or_internal(BorrowFlag& flag) {
    std::int64_t expected = 0;
    // Same test as exclusive, but a clash is raised as InternalFailure instead of RuntimeError.
    if (!flag.state.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed))
        return fail(PyError::internal("Already borrowed: the object is in use by another call on this thread"));
    return Borrow(&flag, Kind::Exclusive);
}

Borrow::~Borrow() {
    // A null flag means this Borrow holds nothing to release.
    if (flag_ == nullptr) return;
    // Shared release takes back one count; exclusive release returns the flag to free. The release
    // ordering pairs with the acquire in the borrowing calls.
    if (kind_ == Kind::Shared) flag_->state.fetch_sub(1, std::memory_order_release);
    else flag_->state.store(0, std::memory_order_release);
}

// ---------------------------------------------------------------- threads

std::uint64_t current_thread_number() {
    static std::atomic<std::uint64_t> next{1};
    // Each thread draws its number once on first call, starting from 1, so two live threads never
    // share a number.
    thread_local const std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
    return number;
}

PyResult<void> ThreadBound::check_owner(const char* class_path) const {
    const std::uint64_t caller = current_thread_number();
    // Any thread other than the recorded owner fails as an internal error that names both thread
    // numbers.
    if (caller == owner) return {};
    std::string text = "assertion failed: ";
    text.append(class_path)
        .append(" is unsendable, but sent to another thread\n  calling thread: ")
        .append(std::to_string(caller))
        .append("\n  owner thread: ")
        .append(std::to_string(owner));
    return fail(PyError::internal(std::move(text)));
}

void report_foreign_release(PyObject* self, const char* class_path) {
    // Keeps any exception already set, raises a RuntimeError and reports it as unraisable, then
    // restores the saved exception, so releasing on the wrong thread leaves the caller's error
    // state unchanged.
    PyObject* saved = take_raised();
    std::string text = class_path;
    text.append(" is unsendable, but is being dropped on another thread");
    set_exception(PyExc_RuntimeError, text);
#if PY_VERSION_HEX >= 0x030D0000
    PyErr_FormatUnraisable("Exception ignored while releasing a %s object", Py_TYPE(self)->tp_name);
#else
    // The object itself is half released; name its class instead.
    PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(Py_TYPE(self)));
#endif
    restore_raised(saved);
}

// ---------------------------------------------------------------- arguments

std::string FunctionDesc::full_name() const {
    std::string text;
    // Gives "Cls.name()" for a method and "name()" for a function.
    if (class_name != nullptr) text.append(class_name).append(".");
    return text.append(name).append("()");
}

PyResult<void> match_arguments(const FunctionDesc& desc, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames, std::span<PyObject*> slots) {
    // NARGS strips the offset flag bit. The keyword values follow the positional ones in args, in
    // kwnames order.
    const Py_ssize_t positional = PyVectorcall_NARGS(nargs);
    // Slots must have one null entry per parameter; this check keeps positional copying inside
    // them.
    if (static_cast<std::size_t>(positional) > desc.params.size()) return too_many_positional(desc, positional);
    for (Py_ssize_t i = 0; i < positional; ++i) slots[i] = args[i];
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k)
        ZCHECK(place_keyword(desc, PyTuple_GET_ITEM(kwnames, k), args[positional + k], slots));
    return check_required(desc, slots);
}

PyResult<void> match_arguments(const FunctionDesc& desc, PyObject* args, PyObject* kwargs,
                               std::span<PyObject*> slots) {
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (static_cast<std::size_t>(positional) > desc.params.size()) return too_many_positional(desc, positional);
    for (Py_ssize_t i = 0; i < positional; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject *keyword = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &position, &keyword, &value)) ZCHECK(place_keyword(desc, keyword, value, slots));
    }
    return check_required(desc, slots);
}

namespace convert {

PyResult<std::string_view> text(PyObject* object) {
    if (!PyUnicode_Check(object)) return fail(PyError::cast_failure(object, "str"));
    Py_ssize_t size = 0;
    // The view points at the str's own UTF-8 buffer, valid only while the object is alive.
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) return fail(PyError::pending());
    return std::string_view(utf8, static_cast<std::size_t>(size));
}

PyResult<bool> boolean(PyObject* object) {
    // Only True, False and numpy bools are accepted; ints such as 1 are rejected.
    if (object == Py_True) return true;
    if (object == Py_False) return false;
    if (!is_numpy_bool(object)) return fail(PyError::cast_failure(object, "bool"));
    PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
    if (number == nullptr || number->nb_bool == nullptr) {
        return fail(PyError::type_error(std::string("object of type '")
                                            .append(qualified_type_name(object))
                                            .append("' does not define a '__bool__' conversion")));
    }
    const int truth = number->nb_bool(object);
    if (truth < 0) return fail(PyError::pending());
    return truth != 0;
}

PyResult<double> f64(PyObject* object) {
    // Exact floats are read directly; anything else goes through PyFloat_AsDouble, where -1.0
    // needs the error check to tell failure from value.
    if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return fail(PyError::pending());
    return value;
}

float narrow_f32(double value) {
    // Round to nearest; IEEE conversion turns a finite value beyond the float
    // range into an infinity of its sign and keeps NaN a NaN.
    return static_cast<float>(value);
}

PyResult<std::uint8_t> u8(PyObject* object) {
    ZTRY(value, c_long(object));
    // Non-ints fail in c_long; 256 or -1 fails here with OverflowError.
    if (value < 0 || value > 0xFF) return fail(PyError::overflow());
    return static_cast<std::uint8_t>(value);
}

PyResult<std::uint16_t> u16(PyObject* object) {
    ZTRY(value, c_long(object));
    if (value < 0 || value > 0xFFFF) return fail(PyError::overflow());
    return static_cast<std::uint16_t>(value);
}

PyResult<std::uint32_t> u32(PyObject* object) {
    ZTRY(value, index_u64(object));
    // Accepts up to 4294967295; 4294967296 gives OverflowError.
    if (value > std::numeric_limits<std::uint32_t>::max()) return fail(PyError::overflow());
    return static_cast<std::uint32_t>(value);
}

PyResult<std::uint64_t> u64(PyObject* object) {
    ZTRY(value, index_u64(object));
    return static_cast<std::uint64_t>(value);
}

PyResult<void> floats(PyObject* object, std::span<float> out) {
    if (!PySequence_Check(object)) return fail(PyError::cast_failure(object, "Sequence"));
    const Py_ssize_t length = PySequence_Size(object);
    if (length < 0) return fail(PyError::pending());
    // The length must match exactly: three expected and four given raises "expected a sequence of
    // length 3 (got 4)". Each item is then narrowed to float.
    if (static_cast<std::size_t>(length) != out.size()) {
        return fail(PyError::lazy(PyExc_ValueError, std::string("expected a sequence of length ")
                                                        .append(std::to_string(out.size()))
                                                        .append(" (got ")
                                                        .append(std::to_string(length))
                                                        .append(")")));
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        PyObject* item = PySequence_GetItem(object, static_cast<Py_ssize_t>(i));
        if (item == nullptr) return fail(PyError::pending());
        auto value = f64(item);
        Py_DECREF(item);
        if (!value) return fail(std::move(value).error());
        out[i] = narrow_f32(*value);
    }
    return {};
}

// bytes and bytearray are copied directly. str is refused outright even though it is a sequence,
// and any other sequence is iterated.
PyResult<Bytes> payload_bytes(PyObject* object) {
    if (PyBytes_Check(object)) return copy_bytes(PyBytes_AS_STRING(object), PyBytes_GET_SIZE(object));
    if (PyByteArray_Check(object)) return bytearray_bytes(object);
    if (PyUnicode_Check(object))
        return fail(PyError::type_error("a 'str' cannot be extracted as a sequence of byte values"));
    if (PySequence_Check(object)) return iterated_bytes(object);
    return fail(PyError::cast_failure(object, "Sequence"));
}

}  // namespace convert

PyResult<Duration> to_duration(double seconds) {
    auto duration = Duration::from_secs_f64(seconds);
    // Any failure from from_secs_f64 is raised as InternalFailure, carrying its own text.
    if (!duration) return fail(PyError::internal(duration.error()));
    return *duration;
}

}  // namespace zelk::py
