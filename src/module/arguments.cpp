/*
 * Binds a call's arguments to parameter slots in three passes: positional values by index,
 * keywords by name, then a check that the required slots are filled. The first mismatch ends the
 * matching with a Python exception set, so an unexpected keyword is reported ahead of a missing
 * argument. Slots filled before a failure keep their references until the caller's ArgumentSlots
 * is destroyed.
 */
#include "arguments.h"

#include <string>

namespace torquill::module {

namespace {

std::string full_name(const Signature& signature) {
    return std::string("Torquill.") + signature.function + "()";
}

void too_many_positional(const Signature& signature, Py_ssize_t given) {
    const std::size_t count = signature.parameters.size();
    std::string message = full_name(signature) + " takes ";
    // With one of three parameters required and four values given, the text reads "takes from 1 to
    // 3 positional arguments but 4 were given".
    if (signature.required == count) {
        message += std::to_string(count);
    } else {
        message += "from " + std::to_string(signature.required) + " to " + std::to_string(count);
    }
    message += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
    PyErr_SetString(PyExc_TypeError, message.c_str());
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
void missing_required(const Signature& signature, const ArgumentSlots& slots) {
    std::array<const char*, max_parameters> missing{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < signature.required; ++i) {
        if (slots[i] == nullptr) {
            missing[count++] = signature.parameters[i];
        }
    }
    std::string names;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            // For three names the separators are ", " and then ", and "; for two, just " and ".
            names += count > 2 ? "," : "";
            names += i + 1 == count ? " and " : " ";
        }
        names += std::string("'") + missing[i] + "'";
    }
    const std::string message = full_name(signature) + " missing " + std::to_string(count) + " required positional " +
                                (count == 1 ? "argument" : "arguments") + ": " + names;
    PyErr_SetString(PyExc_TypeError, message.c_str());
}

void keyword_error(const Signature& signature, const char* problem, PyObject* keyword) {
    PyErr_Format(PyExc_TypeError, "%s %s '%S'", full_name(signature).c_str(), problem, keyword);
}

// The parameter that `keyword` names, or -1.
Py_ssize_t parameter_index(const Signature& signature, PyObject* keyword) {
    // The comparison below needs a str object; any other key counts as unknown.
    if (PyUnicode_Check(keyword) == 0) {
        return -1;
    }
    for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(keyword, signature.parameters[i]) == 0) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

}  // namespace

bool match_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, ArgumentSlots& slots) {
    const Py_ssize_t given = PyTuple_Size(args);
    // A negative size means the call failed and has already set an exception; cast to unsigned
    // below, it would look like a huge count.
    if (given < 0) {
        return false;
    }
    if (static_cast<std::size_t>(given) > signature.parameters.size()) {
        too_many_positional(signature, given);
        return false;
    }
    for (Py_ssize_t i = 0; i < given; ++i) {
        // PyTuple_GetItem returns a borrowed reference, which hold() turns into an owned one.
        slots.hold(static_cast<std::size_t>(i), PyTuple_GetItem(args, i));
    }
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* keyword = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &keyword, &value) != 0) {
            const Py_ssize_t index = parameter_index(signature, keyword);
            if (index < 0) {
                keyword_error(signature, "got an unexpected keyword argument", keyword);
                return false;
            }
            // Refuses a parameter already given by position; overwriting the slot would also leak
            // the reference it holds.
            if (slots[static_cast<std::size_t>(index)] != nullptr) {
                keyword_error(signature, "got multiple values for argument", keyword);
                return false;
            }
            slots.hold(static_cast<std::size_t>(index), value);
        }
    }
    // Enough positional values fill every required slot, so the scan runs just when keywords had
    // to supply some: with two required, one positional and the second by name passes.
    if (static_cast<std::size_t>(given) < signature.required) {
        for (std::size_t i = 0; i < signature.required; ++i) {
            if (slots[i] == nullptr) {
                missing_required(signature, slots);
                return false;
            }
        }
    }
    return true;
}

}  // namespace torquill::module
