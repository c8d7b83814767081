/*
 * Defines `Motor` as a closed type whose two instances are made while the type is built and stored
 * on it as class attributes. Calling the type raises, so Python code gets the existing members.
 * Reads of a member's number go through read_value, which counts a reader for the time of the
 * read; repr, int, comparison and the lookup used by argument conversion all rest on it. The type
 * pointer is published only once both members are in place.
 */
#include "motor_type.h"

#include "exclusive_use.h"
#include "fault_boundary.h"
#include "registration.h"

namespace torquill::module {

namespace {

// Allocated by the interpreter, which runs no C++ constructors: make_member fills in the fields
// after the header.
struct MotorObject {
    PyObject_HEAD
    std::uint8_t value;
    UseFlag uses;
};

PyTypeObject* motor_type = nullptr;

MotorObject* as_member(PyObject* object) { return reinterpret_cast<MotorObject*>(object); }

// Members are only ever read, so shared use cannot be refused; the check
// keeps the flag's meaning should that ever change.
std::optional<std::uint8_t> read_value(PyObject* object) {
    MotorObject* member = as_member(object);
    const SharedUse use(member->uses);
    if (!use.taken()) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return std::nullopt;
    }
    return member->value;
}

// Until build_motor_type has succeeded the pointer is null, and nothing counts as a member.
bool is_member(PyObject* object) {
    return motor_type != nullptr && PyObject_TypeCheck(object, motor_type) != 0;
}

PyObject* Motor_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const auto value = read_value(self);
        if (!value) {
            return nullptr;
        }
        return PyUnicode_FromString(*value == 1 ? "Motor.M1" : "Motor.M2");
    });
}

// Serves int(Motor.M2), which gives 2. The type has no `__index__`, so a member passed where a
// number such as a speed is wanted raises TypeError.
PyObject* Motor_int(PyObject* self) {
    return guarded([&]() -> PyObject* {
        const auto value = read_value(self);
        return value ? PyLong_FromLongLong(*value) : nullptr;
    });
}

// Equality with members and with anything that converts to a 64-bit integer;
// everything else is NotImplemented, so ordering raises and an unrelated
// object compares by identity.
PyObject* Motor_richcompare(PyObject* self, PyObject* other, int op) {
    return guarded([&]() -> PyObject* {
        if (op != Py_EQ && op != Py_NE) {
            Py_RETURN_NOTIMPLEMENTED;
        }
        const auto mine = read_value(self);
        if (!mine) {
            return nullptr;
        }
        long long theirs = 0;
        if (is_member(other)) {
            const auto value = read_value(other);
            if (!value) {
                return nullptr;
            }
            theirs = *value;
        } else {
            // Either branch yields a reference of our own, so one release fits both.
            PyObject* integer = PyLong_Check(other) != 0 ? (Py_INCREF(other), other) : PyNumber_Index(other);
            if (integer != nullptr) {
                theirs = PyLong_AsLongLong(integer);
                Py_DECREF(integer);
            }
            if (integer == nullptr || (theirs == -1 && PyErr_Occurred() != nullptr)) {
                // A float or a string fails in PyNumber_Index, and 2**63 overflows a long long.
                // The exception must go, because NotImplemented is a normal result and may not be
                // returned with one pending.
                PyErr_Clear();
                Py_RETURN_NOTIMPLEMENTED;
            }
        }
        // The outcome is true when the operator and the finding agree: for Motor.M1 != 2, `equal`
        // is false and `op == Py_EQ` is false, so the answer is True.
        const bool equal = static_cast<long long>(*mine) == theirs;
        return PyBool_FromLong((op == Py_EQ) == equal ? 1 : 0);
    });
}

// Without this slot the type would inherit object's constructor, and Motor() would give a member
// with value 0.
PyObject* Motor_new(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) {
    return guarded([&]() -> PyObject* {
        PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__");
        if (name == nullptr) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "No constructor defined for <unknown>");
        } else {
            PyErr_Format(PyExc_TypeError, "No constructor defined for %S", name);
            Py_DECREF(name);
        }
        return nullptr;
    });
}

// The type is read first because `self` is gone after the free. Each instance of a heap type owns
// a reference to its type, given back last.
void Motor_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DECREF(type);
}

PyType_Slot Motor_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(Motor_repr)},
    {Py_nb_int, reinterpret_cast<void*>(Motor_int)},
    {Py_tp_richcompare, reinterpret_cast<void*>(Motor_richcompare)},
    {Py_tp_new, reinterpret_cast<void*>(Motor_new)},
    {Py_tp_base, reinterpret_cast<void*>(&PyBaseObject_Type)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Motor_dealloc)},
    {0, nullptr} /* sentinel */
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass the type.
PyType_Spec Motor_definition = {
    "builtins.Motor", static_cast<int>(sizeof(MotorObject)), 0, Py_TPFLAGS_DEFAULT, Motor_slots,
};

PyObject* make_member(PyTypeObject* type, std::uint8_t value) {
    PyObject* object = PyType_GenericAlloc(type, 0);
    if (object != nullptr) {
        MotorObject* member = as_member(object);
        member->value = value;
        // Starts the atomic's lifetime in the raw memory, with no readers counted.
        new (&member->uses) UseFlag(0);
    }
    return object;
}

// Creates a member and stores it as a class attribute.
bool add_member(PyObject* type, const char* name, std::uint8_t value) {
    PyObject* member = make_member(reinterpret_cast<PyTypeObject*>(type), value);
    if (member == nullptr) {
        raise_with_cause((std::string("An error occurred while initializing `Motor.") + name + "`").c_str());
        return false;
    }
    const int stored = PyObject_SetAttrString(type, name, member);
    // The class attribute holds its own reference and keeps the member alive.
    Py_DECREF(member);
    if (stored != 0) {
        raise_with_cause("An error occurred while initializing `Motor.__dict__`");
        return false;
    }
    return true;
}

}  // namespace

PyObject* build_motor_type() {
    if (motor_type != nullptr) {
        return reinterpret_cast<PyObject*>(motor_type);
    }
    PyObject* type = build_type(&Motor_definition, "Motor");
    if (type == nullptr) {
        return nullptr;
    }
    if (!add_member(type, "M1", 1) || !add_member(type, "M2", 2)) {
        Py_DECREF(type);
        return nullptr;
    }
    // Set last, so a failure above leaves it null and a later call builds the type afresh instead
    // of returning one that lacks members.
    motor_type = reinterpret_cast<PyTypeObject*>(type);
    return type;
}

std::optional<std::uint8_t> motor_value(PyObject* object) {
    if (!is_member(object)) {
        return std::nullopt;
    }
    return read_value(object);
}

}  // namespace torquill::module
