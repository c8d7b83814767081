// Either a value or an Error: what every command returns. Result<T> and
// Status have the shape of C++23's std::expected<T, Error> and
// std::expected<void, Error>: code written against them moves to the
// standard type with a rename.
//
//     auto position = controller.read_encoder(torquill::Motor::M1);
//     if (position) { use(*position); } else { report(position.error()); }
//
// `*` and `->` on a failed Result, like error() on a successful one, are
// programming errors: they throw BadResultAccess (with exceptions off, they
// end the program through std::terminate) instead of reading what is not
// there. value() on a failed Result throws BadResultAccess, which carries the
// Error. value() of a temporary Result hands its value out by value, so a
// reference to it cannot outlive the Result:
//
//     torquill::Controller& c = torquill::Controller::open(port).value();  // does not compile
//     torquill::Controller c = torquill::Controller::open(port).value();   // moves it out
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "torquill/error.h"

namespace torquill {

// What value(), `*`, `->` or error() throw when the Result holds the other
// alternative. error() is the Error of a failed Result's value(); null for
// error() called on a success.
class BadResultAccess : public std::logic_error {
public:
    explicit BadResultAccess(std::optional<Error> error)
        : std::logic_error(error ? "value() of a failed torquill::Result: " + error->render()
                                 : std::string("error() of a successful torquill::Result")),
          error_(std::move(error)) {}

    [[nodiscard]] const Error* error() const noexcept { return error_ ? &*error_ : nullptr; }

private:
    std::optional<Error> error_;
};

namespace detail {

[[noreturn]] inline void bad_access(std::optional<Error> error) {
#if defined(__cpp_exceptions) || defined(_CPPUNWIND)
    throw BadResultAccess(std::move(error));
#else
    (void)error;
    std::terminate();
#endif
}

}  // namespace detail

template <class T>
class [[nodiscard]] Result {
    static_assert(!std::is_reference_v<T> && !std::is_same_v<std::decay_t<T>, Error>);

public:
    using value_type = T;
    using error_type = Error;

    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }
    // The same as has_value() (std::expected has no ok()).
    [[nodiscard]] bool ok() const noexcept { return has_value(); }

    [[nodiscard]] T& value() & { return checked_value(); }
    [[nodiscard]] const T& value() const& { return checked_value(); }
    // Out of a temporary by value: nothing can refer into the dead Result.
    [[nodiscard]] T value() && { return std::move(checked_value()); }
    [[nodiscard]] T value() const&& { return checked_value(); }

    T& operator*() & { return checked_value(); }
    const T& operator*() const& { return checked_value(); }
    T operator*() && { return std::move(checked_value()); }
    T* operator->() { return &checked_value(); }
    const T* operator->() const { return &checked_value(); }

    template <class U>
    [[nodiscard]] T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U>
    [[nodiscard]] T value_or(U&& fallback) && {
        return has_value() ? std::move(std::get<0>(state_)) : static_cast<T>(std::forward<U>(fallback));
    }

    [[nodiscard]] Error& error() & { return checked_error(); }
    [[nodiscard]] const Error& error() const& { return checked_error(); }
    [[nodiscard]] Error error() && { return std::move(checked_error()); }

private:
    T& checked_value() {
        if (!has_value()) {
            detail::bad_access(std::get<1>(state_));
        }
        return std::get<0>(state_);
    }
    const T& checked_value() const { return const_cast<Result*>(this)->checked_value(); }
    Error& checked_error() {
        if (has_value()) {
            detail::bad_access(std::nullopt);
        }
        return std::get<1>(state_);
    }
    const Error& checked_error() const { return const_cast<Result*>(this)->checked_error(); }

    std::variant<T, Error> state_;
};

// The result of a command that gives nothing back on success.
class [[nodiscard]] Status {
public:
    using value_type = void;
    using error_type = Error;

    Status() = default;
    Status(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    // The same as has_value() (std::expected has no ok()).
    [[nodiscard]] bool ok() const noexcept { return has_value(); }
    // Nothing on success; throws BadResultAccess with the Error on failure.
    void value() const {
        if (error_) {
            detail::bad_access(*error_);
        }
    }

    [[nodiscard]] Error& error() & { return checked_error(); }
    [[nodiscard]] const Error& error() const& { return checked_error(); }
    [[nodiscard]] Error error() && { return std::move(checked_error()); }

private:
    Error& checked_error() {
        if (!error_) {
            detail::bad_access(std::nullopt);
        }
        return *error_;
    }
    const Error& checked_error() const { return const_cast<Status*>(this)->checked_error(); }

    std::optional<Error> error_;
};

}  // namespace torquill
