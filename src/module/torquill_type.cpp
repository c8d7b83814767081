/*
 * Defines the Python type that wraps one Controller: its method table, its construction and its
 * release. Each table entry is an instance of the one `method` template, given a command, a
 * Signature and the kinds of its arguments; a call runs from argument matching through the use
 * flag, the conversions and the exchange to a to_python overload, which builds the result or
 * raises. The interpreter allocates objects as raw memory, so Torquill_new constructs the C++
 * members in place and Torquill_dealloc destroys them by hand. An optional TraceFile is shared
 * between the object and the controller's observer.
 */
#include "torquill_type.h"

#include <functional>
#include <memory>
#include <new>
#include <tuple>
#include <utility>

#include "arguments.h"
#include "conversions.h"
#include "exclusive_use.h"
#include "fault_boundary.h"
#include "fork_generation.h"
#include "registration.h"
#include "trace_file.h"

namespace torquill::module {

namespace {

// The object head comes first, so that a PyObject pointer can be cast to this struct and back. The
// allocator runs no C++ constructors: a member added here also needs a placement new in
// Torquill_new and, unless its destructor is trivial, a destructor call in Torquill_dealloc.
struct TorquillObject {
    PyObject_HEAD
    Torquill controller;
    UseFlag use;
    std::shared_ptr<TraceFile> trace;  // null unless TORQUILL_TRACE asked for one
};

// Null until build_torquill_type succeeds. It keeps the reference from build_type for the rest of
// the process, and `method` checks self against it.
PyTypeObject* torquill_type = nullptr;

// ---- results -------------------------------------------------------------

PyObject* raise_link_failure(const Error& error) {
    if (error.interrupted()) {
        return nullptr;  // a signal handler raised, and its exception is the call's
    }
    // By length: a port name may hold a NUL, and the text must not stop there.
    const std::string text = error.render();
    PyObject* message = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    // If the text could not be made into a str, the exception from that attempt is pending and
    // stands in for the RuntimeError.
    if (message != nullptr) {
        PyErr_SetObject(PyExc_RuntimeError, message);
        Py_DECREF(message);
    }
    return nullptr;
}

PyObject* to_python(std::int64_t value) { return PyLong_FromLongLong(value); }
PyObject* to_python(std::int32_t value) { return PyLong_FromLong(value); }
PyObject* to_python(WatchdogPeriod value) { return PyLong_FromLongLong(value.count()); }

// Every write gives True; every failure raises.
PyObject* to_python(Status& status) {
    if (!status) {
        return raise_link_failure(status.error());
    }
    Py_RETURN_TRUE;
}

// A speed command's outcome: the speed -128 fits the argument's 8 bits but
// no command, and Python answers it with False and nothing sent. In a process
// never forked it is refused here, before the library, whose refusal carries
// a message that Python never shows: a call in a loop pays no allocation for
// it. In a forked child the library decides, so that an object inherited from
// the parent still fails as every other call on it does.
struct SpeedOutcome {
    // When set, Python gets False and `status` is not looked at, whether it is a fresh Status or
    // the library's refusal.
    bool refused = false;
    Status status;
};

PyObject* to_python(SpeedOutcome& outcome) {
    // Tested before the status: after a refusal by the library the status is a failure too, and
    // would be raised as RuntimeError.
    if (outcome.refused) {
        Py_RETURN_FALSE;
    }
    return to_python(outcome.status);
}

// The other values of the type, -127 to 127, go on to the controller.
constexpr std::int8_t no_speed = -128;

template <class Command>
SpeedOutcome speed_command(std::int8_t speed, Command&& command) {
    if (speed == no_speed && fork_generation() == 0) {
        return {true, Status()};
    }
    Status status = command();
    // Only the pair of speed -128 and invalid_argument becomes False. The same speed failing for
    // another reason raises, and so does invalid_argument at speed 50. This is worked out before
    // the status is moved from in the return.
    const bool refused = speed == no_speed && !status && status.error().kind() == ErrorKind::invalid_argument;
    return {refused, std::move(status)};
}

// The free functions take the controller first, so std::invoke calls them just as it calls a
// member function of Torquill. The lambda may capture by reference because speed_command runs it
// before returning.
SpeedOutcome set_speed_command(Torquill& controller, Motor motor, std::int8_t speed, std::optional<Address> address) {
    return speed_command(speed, [&] { return controller.set_speed(motor, speed, address); });
}

SpeedOutcome drive_command(Torquill& controller, std::int8_t speed, std::optional<Address> address) {
    return speed_command(speed, [&] { return controller.drive(speed, address); });
}

SpeedOutcome turn_command(Torquill& controller, std::int8_t speed, std::optional<Address> address) {
    return speed_command(speed, [&] { return controller.turn(speed, address); });
}

// Must stay below the overloads for plain values: the call on *result depends on T, and for an
// integer, which belongs to no namespace, the compiler considers only overloads declared before
// this template.
template <class T>
PyObject* to_python(Result<T>& result) {
    return result ? to_python(*result) : raise_link_failure(result.error());
}

// ---- the method call -----------------------------------------------------

template <class... Kinds, std::size_t... I>
bool convert_all(const Signature& signature, const ArgumentSlots& slots,
                 std::tuple<typename Kinds::type...>& values, std::index_sequence<I...> /*order*/) {
    // && stops at the first failure, so later arguments are not looked at.
    return (convert_argument<Kinds>(slots[I], signature.parameters[I], std::get<I>(values)) && ...);
}

// Every method: match the arguments, take the object for this call alone,
// convert the arguments in order, make the one exchange, give the object back.
template <auto Command, const Signature& signature, class... Kinds>
PyObject* method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Declared outside the inner lambda, so the arguments' references are dropped after the
        // object is free again; dropping one may run a Python finaliser.
        ArgumentSlots slots;
        if (!match_arguments(signature, args, kwargs, slots)) {
            return nullptr;
        }
        // The cast below is valid only for an object with this layout, so the type is checked
        // before any field is read.
        if (PyObject_TypeCheck(self, torquill_type) == 0) {
            raise_cannot_convert(self, "Torquill");
            return nullptr;
        }
        auto* object = reinterpret_cast<TorquillObject*>(self);
        PyObject* result = [&]() -> PyObject* {
            // Taken before the conversions because an argument's __index__ can run Python code. If
            // that code, or another thread, calls a method of the same object, it gets the
            // RuntimeError instead of starting an exchange inside this one.
            const ExclusiveUse use(object->use);
            if (!use.taken()) {
                PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
                return nullptr;
            }
            std::tuple<typename Kinds::type...> values;
            if (!convert_all<Kinds...>(signature, slots, values, std::index_sequence_for<Kinds...>{})) {
                return nullptr;
            }
            // For set_speed(Motor.M1, 50) the values are M1, 50 and an empty address, and the call
            // becomes set_speed_command(controller, M1, 50, nullopt). The type of the outcome then
            // picks the to_python overload.
            auto outcome = std::apply(
                [&](auto&... value) { return std::invoke(Command, object->controller, value...); }, values);
            return to_python(outcome);
        }();
        // The object is free again: a trace to sys.stderr may run Python
        // code and let other threads in now.
        return finish_call(object->trace.get(), result);
    });
}

// The order of the names is the order of positional arguments, and the names are the keywords
// callers use; changing either breaks Python callers. Signatures refer to these arrays without
// copying them, so they need static storage.
constexpr const char* address_only[] = {"address"};
constexpr const char* speed_address[] = {"speed", "address"};
constexpr const char* duty_address[] = {"duty", "address"};
constexpr const char* timeout_address[] = {"timeout", "address"};
constexpr const char* motor_address[] = {"motor", "address"};
constexpr const char* motor_speed_address[] = {"motor", "speed", "address"};
constexpr const char* motor_duty_address[] = {"motor", "duty", "address"};
constexpr const char* motor_encoder_address[] = {"motor", "encoder_value", "address"};
// Six names fill ArgumentSlots exactly; a longer list needs a larger max_parameters.
constexpr const char* motor_pid_address[] = {"motor", "qpps", "proportional", "integral", "derivative", "address"};

// The number counts the leading parameters that must be given. In these method signatures the
// address comes last and is left out of the count: set_speed lists three names and requires two.
// They are objects at namespace scope because `method` takes its Signature by reference as a
// template argument.
constexpr Signature set_speed{"set_speed", motor_speed_address, 2};
constexpr Signature drive{"drive", speed_address, 1};
constexpr Signature turn{"turn", speed_address, 1};
constexpr Signature read_encoder{"read_encoder", motor_address, 1};
constexpr Signature reset_encoders{"reset_encoders", address_only, 0};
constexpr Signature set_encoder{"set_encoder", motor_encoder_address, 2};
constexpr Signature read_encoder_speed{"read_encoder_speed", motor_address, 1};
constexpr Signature read_raw_speed{"read_raw_speed", motor_address, 1};
constexpr Signature read_avg_speed{"read_avg_speed", motor_address, 1};
constexpr Signature read_speed_error{"read_speed_error", motor_address, 1};
constexpr Signature read_position_error{"read_position_error", motor_address, 1};
constexpr Signature set_velocity_pid{"set_velocity_pid", motor_pid_address, 5};
constexpr Signature set_speed_duty{"set_speed_duty", motor_duty_address, 2};
constexpr Signature drive_duty{"drive_duty", duty_address, 1};
constexpr Signature set_serial_timeout{"set_serial_timeout", timeout_address, 1};
constexpr Signature read_serial_timeout{"read_serial_timeout", address_only, 0};

template <PyObject* (*Function)(PyObject*, PyObject*, PyObject*)>
constexpr PyMethodDef entry(const char* name, const char* doc) {
    // The method table has one function pointer type, with two parameters; the flags tell the
    // interpreter to call this one with three, the keywords being the last. The step through void
    // (*)() keeps compilers from warning about a cast between unlike function types.
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function)), METH_VARARGS | METH_KEYWORDS,
            doc};
}

using Optional = OptionalAddress;

// In each entry the kinds must follow the Signature's names one for one and fit the command's
// parameters. The kind and the name are paired by index alone, so swapped names of equal kinds
// would compile and report the wrong argument. The text before the -- line is what the interpreter
// shows as the signature; its address=None is for display, while the Signature decides what may be
// left out.
PyMethodDef Torquill_methods[] = {
    entry<method<&set_speed_command, set_speed, Channel, Int8, Optional>>(
        "set_speed", "set_speed($self, motor, speed, address=None)\n--\n\n"),
    entry<method<&drive_command, drive, Int8, Optional>>("drive", "drive($self, speed, address=None)\n--\n\n"),
    entry<method<&turn_command, turn, Int8, Optional>>("turn", "turn($self, speed, address=None)\n--\n\n"),
    entry<method<&Torquill::read_encoder, read_encoder, Channel, Optional>>(
        "read_encoder", "read_encoder($self, motor, address=None)\n--\n\n"),
    entry<method<&Torquill::reset_encoders, reset_encoders, Optional>>(
        "reset_encoders", "reset_encoders($self, address=None)\n--\n\n"),
    entry<method<&Torquill::set_encoder, set_encoder, Channel, Int32, Optional>>(
        "set_encoder", "set_encoder($self, motor, encoder_value, address=None)\n--\n\n"),
    entry<method<&Torquill::read_encoder_speed, read_encoder_speed, Channel, Optional>>(
        "read_encoder_speed", "read_encoder_speed($self, motor, address=None)\n--\n\n"),
    entry<method<&Torquill::read_raw_speed, read_raw_speed, Channel, Optional>>(
        "read_raw_speed", "read_raw_speed($self, motor, address=None)\n--\n\n"),
    entry<method<&Torquill::read_avg_speed, read_avg_speed, Channel, Optional>>(
        "read_avg_speed", "read_avg_speed($self, motor, address=None)\n--\n\n"),
    entry<method<&Torquill::read_speed_error, read_speed_error, Channel, Optional>>(
        "read_speed_error", "read_speed_error($self, motor, address=None)\n--\n\n"),
    entry<method<&Torquill::read_position_error, read_position_error, Channel, Optional>>(
        "read_position_error", "read_position_error($self, motor, address=None)\n--\n\n"),
    entry<method<&Torquill::set_velocity_pid, set_velocity_pid, Channel, Int32, Int32, Int32, Int32, Optional>>(
        "set_velocity_pid",
        "set_velocity_pid($self, motor, qpps, proportional, integral, derivative, address=None)\n--\n\n"),
    entry<method<&Torquill::set_speed_duty, set_speed_duty, Channel, Int16, Optional>>(
        "set_speed_duty", "set_speed_duty($self, motor, duty, address=None)\n--\n\n"),
    entry<method<&Torquill::drive_duty, drive_duty, Int16, Optional>>(
        "drive_duty", "drive_duty($self, duty, address=None)\n--\n\n"),
    entry<method<&Torquill::set_serial_timeout, set_serial_timeout, WatchdogTenths, Optional>>(
        "set_serial_timeout", "set_serial_timeout($self, timeout, address=None)\n--\n\n"),
    entry<method<&Torquill::read_serial_timeout, read_serial_timeout, Optional>>(
        "read_serial_timeout", "read_serial_timeout($self, address=None)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr} /* sentinel */
};

// ---- construction and release -------------------------------------------

constexpr const char* constructor_parameters[] = {"port_name", "baud_rate", "timeout", "retries", "address"};
// All five must be given, and the address is a plain UInt8 here: None, which the methods accept,
// raises TypeError.
constexpr Signature constructor{"__new__", constructor_parameters, 5};

PyObject* Torquill_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        ArgumentSlots slots;
        if (!match_arguments(constructor, args, kwargs, slots)) {
            return nullptr;
        }
        std::tuple<std::string, std::uint32_t, std::uint32_t, std::uint8_t, std::uint8_t> values;
        if (!convert_all<Text, UInt32, UInt32, UInt8, UInt8>(constructor, slots, values,
                                                            std::make_index_sequence<5>{})) {
            return nullptr;
        }
        auto& [port_name, baud_rate, timeout_ms, retries, address] = values;
        std::shared_ptr<TraceFile> trace;
        // Done before the port is opened, so a failure here leaves the device untouched. Success
        // may still leave `trace` null, when no trace was asked for.
        if (!trace_from_environment(port_name, trace)) {
            return nullptr;
        }
        Result<Torquill> opened = Torquill::open(
            port_name, {baud_rate, std::chrono::milliseconds(timeout_ms), retries, Address(address)});
        if (!opened) {
            return raise_link_failure(opened.error());
        }
        if (trace) {
            // The observer holds its own share of the TraceFile and no pointer to the Python
            // object, so it stays valid when the controller is moved into place below.
            opened.value().set_exchange_observer([trace](const ExchangeRecord& record) { trace->write(record); });
        }
        // Allocation comes after the steps that report failure by returning null. Releasing `self`
        // earlier would make Torquill_dealloc destroy members that were never constructed.
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        PyObject* self = (alloc != nullptr ? alloc : PyType_GenericAlloc)(type, 0);
        if (self == nullptr) {
            return nullptr;  // `opened` goes out of scope and closes the port
        }
        auto* object = reinterpret_cast<TorquillObject*>(self);
        new (&object->controller) Torquill(std::move(opened).value());
        new (&object->use) UseFlag(0);
        new (&object->trace) std::shared_ptr<TraceFile>(std::move(trace));
        return self;
    });
}

// Release has no caller to raise to: a KeyboardInterrupt that a signal
// handler raised while the counters went to sys.stderr is raised again at
// the program's next chance, any other exception reported as unraisable.
void write_kept_lines_on_release(TraceFile& trace) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);  // release may happen while an exception is on its way
    if (!trace.write_kept_lines()) {
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0) {
            PyErr_Clear();
            // Acts as if Ctrl-C had just been pressed: the interpreter runs its SIGINT handler at
            // a later signal check, outside this release.
            PyErr_SetInterrupt();
        } else {
            PyErr_WriteUnraisable(nullptr);
        }
    }
    // Puts back what was pending on entry; if nothing was, the three nulls leave no exception set.
    PyErr_Restore(type, value, traceback);
}

void Torquill_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Closes the port. The type holds until the end.
    auto* object = reinterpret_cast<TorquillObject*>(self);
    if (object->trace) {
        // A guard of its own, so that a failure to write the trace is reported and the members
        // below are still destroyed. The counters are read here because the controller is gone
        // after that.
        guarded_unraisable(reinterpret_cast<PyObject*>(type), [&] {
            object->trace->write_counters(object->controller.link_counters());
            if (object->trace->has_kept_lines()) {
                write_kept_lines_on_release(*object->trace);
            }
        });
    }
    // `use` is left out because an atomic integer has a trivial destructor.
    guarded_unraisable(reinterpret_cast<PyObject*>(type), [&] {
        object->controller.~Torquill();
        object->trace.~shared_ptr();
    });
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    // An instance of a type built at run time owns a reference to it, taken at allocation. It is
    // given back last, since giving it back may destroy the type whose slot was just read.
    Py_DECREF(type);
}

PyType_Slot Torquill_slots[] = {
    {Py_tp_doc, const_cast<char*>("Torquill(port_name, baud_rate, timeout, retries, address)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(Torquill_new)},
    {Py_tp_methods, Torquill_methods},
    {Py_tp_base, reinterpret_cast<void*>(&PyBaseObject_Type)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Torquill_dealloc)},
    {0, nullptr} /* sentinel */
};

// The part of the name before the dot becomes the type's __module__. Without Py_TPFLAGS_BASETYPE,
// Python code cannot derive from the type.
PyType_Spec Torquill_definition = {
    "builtins.Torquill", static_cast<int>(sizeof(TorquillObject)), 0, Py_TPFLAGS_DEFAULT, Torquill_slots,
};

}  // namespace

PyObject* build_torquill_type() {
    // A failed build leaves the pointer null, so a later call tries again; after a success the
    // same type is returned. The caller gets no reference of its own.
    if (torquill_type == nullptr) {
        torquill_type = reinterpret_cast<PyTypeObject*>(build_type(&Torquill_definition, "Torquill"));
    }
    return reinterpret_cast<PyObject*>(torquill_type);
}

}  // namespace torquill::module
