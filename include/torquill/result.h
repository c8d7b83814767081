// Either a value or an Error: what every command returns. Result<T> and
// Status have the shape of C++23's std::expected<T, Error> and
// std::expected<void, Error>, written for C++17: a failure is made with
// torquill::unexpected, and the monadic operations (and_then, transform,
// or_else, transform_error) carry the standard's names. docs/cpp.md lists
// what still differs from the standard type.
//
//     auto position = controller.read_encoder(torquill::Motor::M1);
//     if (position) { use(*position); } else { report(position.error()); }
//
//     torquill::Result<int> parsed(std::string_view text) {
//         if (text.empty()) { return torquill::unexpected(torquill::Error("empty", ErrorKind::invalid_argument)); }
//         ...
//     }
//
// `*` and `->` on a failed Result, like error() on a successful one, are
// programming errors: they throw BadResultAccess (with exceptions off, they
// write what happened to standard error and end the program through
// std::terminate) instead of reading what is not there. value() on a failed
// Result throws BadResultAccess, which carries the Error. value() of a
// temporary Result hands its value out by value, so a reference to it cannot
// outlive the Result:
//
//     torquill::Controller& c = torquill::Controller::open(port).value();  // does not compile
//     torquill::Controller c = torquill::Controller::open(port).value();   // moves it out
#pragma once

#include <cstdio>
#include <exception>
#include <functional>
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

// An error on its way into a Result or a Status, as std::unexpected is.
template <class E>
class unexpected {
    static_assert(!std::is_reference_v<E> && !std::is_const_v<E>);

public:
    template <class G = E, std::enable_if_t<std::is_constructible_v<E, G>, int> = 0>
    constexpr explicit unexpected(G&& error) : error_(std::forward<G>(error)) {}

    [[nodiscard]] constexpr E& error() & noexcept { return error_; }
    [[nodiscard]] constexpr const E& error() const& noexcept { return error_; }
    [[nodiscard]] constexpr E&& error() && noexcept { return std::move(error_); }

    void swap(unexpected& other) noexcept(std::is_nothrow_swappable_v<E>) {
        using std::swap;
        swap(error_, other.error_);
    }
    friend void swap(unexpected& a, unexpected& b) noexcept(std::is_nothrow_swappable_v<E>) { a.swap(b); }

    template <class G>
    friend constexpr bool operator==(const unexpected& a, const unexpected<G>& b) {
        return a.error() == b.error();
    }
    template <class G>
    friend constexpr bool operator!=(const unexpected& a, const unexpected<G>& b) {
        return !(a == b);
    }

private:
    E error_;
};

template <class E>
unexpected(E) -> unexpected<E>;

// Chooses the constructor that makes the error in place: Result<T>(unexpect, ...).
struct unexpect_t {
    explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class T>
class Result;
class Status;

namespace detail {

[[noreturn]] inline void bad_access(std::optional<Error> error) {
#if defined(__cpp_exceptions) || defined(_CPPUNWIND)
    throw BadResultAccess(std::move(error));
#else
    // Nothing to catch it: say what went wrong before the program ends.
    const std::string text = error ? "value() of a failed torquill::Result: " + error->render()
                                   : std::string("error() of a successful torquill::Result");
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
    std::terminate();
#endif
}

template <class R>
inline constexpr bool is_result_v = false;
template <class T>
inline constexpr bool is_result_v<Result<T>> = true;
template <>
inline constexpr bool is_result_v<Status> = true;

// What transform makes of a function's result: a Result of it, or a Status for void.
template <class U>
using transformed_t = std::conditional_t<std::is_void_v<U>, Status, Result<std::remove_cv_t<U>>>;

}  // namespace detail

// The result of a command that gives nothing back on success.
class [[nodiscard]] Status {
public:
    using value_type = void;
    using error_type = Error;
    using unexpected_type = unexpected<Error>;
    template <class U>
    using rebind = Result<U>;

    Status() = default;
    explicit Status(std::in_place_t /*tag*/) noexcept {}
    // Implicit from an Error too, for the library's own code; a program that
    // may move to std::expected writes torquill::unexpected.
    Status(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
    template <class G, std::enable_if_t<std::is_constructible_v<Error, const G&>, int> = 0>
    Status(const unexpected<G>& failure) : error_(std::in_place, failure.error()) {}  // NOLINT
    template <class G, std::enable_if_t<std::is_constructible_v<Error, G>, int> = 0>
    Status(unexpected<G>&& failure) : error_(std::in_place, std::move(failure).error()) {}  // NOLINT
    template <class... Args>
    explicit Status(unexpect_t /*tag*/, Args&&... args) : error_(std::in_place, std::forward<Args>(args)...) {}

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
    void operator*() const noexcept {}

    [[nodiscard]] Error& error() & { return checked_error(); }
    [[nodiscard]] const Error& error() const& { return checked_error(); }
    [[nodiscard]] Error error() && { return std::move(checked_error()); }

    // Success from now on.
    void emplace() noexcept { error_.reset(); }
    void swap(Status& other) noexcept { error_.swap(other.error_); }
    friend void swap(Status& a, Status& b) noexcept { a.swap(b); }

    friend bool operator==(const Status& a, const Status& b) noexcept {
        return a.has_value() == b.has_value() && (a.has_value() || *a.error_ == *b.error_);
    }
    friend bool operator!=(const Status& a, const Status& b) noexcept { return !(a == b); }
    template <class G>
    friend bool operator==(const Status& a, const unexpected<G>& b) {
        return !a.has_value() && *a.error_ == b.error();
    }
    template <class G>
    friend bool operator==(const unexpected<G>& b, const Status& a) { return a == b; }
    template <class G>
    friend bool operator!=(const Status& a, const unexpected<G>& b) { return !(a == b); }
    template <class G>
    friend bool operator!=(const unexpected<G>& b, const Status& a) { return !(a == b); }

    // f() on success, giving a Result or a Status; the Error passed on otherwise.
    template <class F>
    auto and_then(F&& f) const& { return and_then_of(*this, std::forward<F>(f)); }
    template <class F>
    auto and_then(F&& f) && { return and_then_of(std::move(*this), std::forward<F>(f)); }
    // What f() gives, as a Result (a Status for void), on success.
    template <class F>
    auto transform(F&& f) const& { return transform_of(*this, std::forward<F>(f)); }
    template <class F>
    auto transform(F&& f) && { return transform_of(std::move(*this), std::forward<F>(f)); }
    // f(error) on failure, giving a Status; success passed on.
    template <class F>
    Status or_else(F&& f) const& { return or_else_of(*this, std::forward<F>(f)); }
    template <class F>
    Status or_else(F&& f) && { return or_else_of(std::move(*this), std::forward<F>(f)); }
    // f(error), an Error, in place of the error.
    template <class F>
    Status transform_error(F&& f) const& { return transform_error_of(*this, std::forward<F>(f)); }
    template <class F>
    Status transform_error(F&& f) && { return transform_error_of(std::move(*this), std::forward<F>(f)); }

private:
    template <class Self>
    static decltype(auto) error_of(Self&& self) {
        if constexpr (std::is_lvalue_reference_v<Self>) {
            return static_cast<const Error&>(*self.error_);
        } else {
            return std::move(*self.error_);
        }
    }
    template <class Self, class F>
    static auto and_then_of(Self&& self, F&& f) {
        using R = std::remove_cv_t<std::remove_reference_t<std::invoke_result_t<F>>>;
        static_assert(detail::is_result_v<R>, "and_then's function returns a torquill::Result or Status");
        if (self.has_value()) {
            return std::invoke(std::forward<F>(f));
        }
        return R(unexpect, error_of(std::forward<Self>(self)));
    }
    template <class Self, class F>
    static auto transform_of(Self&& self, F&& f) {
        using U = std::invoke_result_t<F>;
        using R = detail::transformed_t<U>;
        if (!self.has_value()) {
            return R(unexpect, error_of(std::forward<Self>(self)));
        }
        if constexpr (std::is_void_v<U>) {
            std::invoke(std::forward<F>(f));
            return R();
        } else {
            return R(std::in_place, std::invoke(std::forward<F>(f)));
        }
    }
    template <class Self, class F>
    static Status or_else_of(Self&& self, F&& f) {
        using R = std::remove_cv_t<std::remove_reference_t<std::invoke_result_t<F, decltype(error_of(std::declval<Self>()))>>>;
        static_assert(std::is_same_v<R, Status>, "or_else's function returns a torquill::Status");
        if (self.has_value()) {
            return Status();
        }
        return std::invoke(std::forward<F>(f), error_of(std::forward<Self>(self)));
    }
    template <class Self, class F>
    static Status transform_error_of(Self&& self, F&& f) {
        if (self.has_value()) {
            return Status();
        }
        return Status(unexpect, std::invoke(std::forward<F>(f), error_of(std::forward<Self>(self))));
    }

    Error& checked_error() {
        if (!error_) {
            detail::bad_access(std::nullopt);
        }
        return *error_;
    }
    const Error& checked_error() const { return const_cast<Status*>(this)->checked_error(); }

    std::optional<Error> error_;
};

template <class T>
class [[nodiscard]] Result {
    static_assert(!std::is_reference_v<T> && !std::is_void_v<T> && !std::is_same_v<std::decay_t<T>, Error> &&
                  !detail::is_result_v<std::remove_cv_t<T>>);

public:
    using value_type = T;
    using error_type = Error;
    using unexpected_type = unexpected<Error>;
    template <class U>
    using rebind = Result<U>;

    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
    // Implicit from an Error too, for the library's own code; a program that
    // may move to std::expected writes torquill::unexpected.
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)
    template <class G, std::enable_if_t<std::is_constructible_v<Error, const G&>, int> = 0>
    Result(const unexpected<G>& failure) : state_(std::in_place_index<1>, failure.error()) {}  // NOLINT
    template <class G, std::enable_if_t<std::is_constructible_v<Error, G>, int> = 0>
    Result(unexpected<G>&& failure) : state_(std::in_place_index<1>, std::move(failure).error()) {}  // NOLINT
    template <class... Args>
    explicit Result(std::in_place_t /*tag*/, Args&&... args)
        : state_(std::in_place_index<0>, std::forward<Args>(args)...) {}
    template <class... Args>
    explicit Result(unexpect_t /*tag*/, Args&&... args)
        : state_(std::in_place_index<1>, std::forward<Args>(args)...) {}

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

    // A value made in place of whatever was held.
    template <class... Args>
    T& emplace(Args&&... args) {
        return state_.template emplace<0>(std::forward<Args>(args)...);
    }
    void swap(Result& other) noexcept(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_swappable_v<T>) {
        state_.swap(other.state_);
    }
    friend void swap(Result& a, Result& b) noexcept(noexcept(a.swap(b))) { a.swap(b); }

    template <class U>
    friend bool operator==(const Result& a, const Result<U>& b) {
        if (a.has_value() != b.has_value()) {
            return false;
        }
        return a.has_value() ? *a == *b : a.error() == b.error();
    }
    template <class U>
    friend bool operator!=(const Result& a, const Result<U>& b) { return !(a == b); }
    template <class U, std::enable_if_t<!detail::is_result_v<U> && !std::is_same_v<U, Error>, int> = 0>
    friend bool operator==(const Result& a, const U& value) { return a.has_value() && *a == value; }
    template <class U, std::enable_if_t<!detail::is_result_v<U> && !std::is_same_v<U, Error>, int> = 0>
    friend bool operator==(const U& value, const Result& a) { return a == value; }
    template <class U, std::enable_if_t<!detail::is_result_v<U> && !std::is_same_v<U, Error>, int> = 0>
    friend bool operator!=(const Result& a, const U& value) { return !(a == value); }
    template <class U, std::enable_if_t<!detail::is_result_v<U> && !std::is_same_v<U, Error>, int> = 0>
    friend bool operator!=(const U& value, const Result& a) { return !(a == value); }
    template <class G>
    friend bool operator==(const Result& a, const unexpected<G>& b) { return !a.has_value() && a.error() == b.error(); }
    template <class G>
    friend bool operator==(const unexpected<G>& b, const Result& a) { return a == b; }
    template <class G>
    friend bool operator!=(const Result& a, const unexpected<G>& b) { return !(a == b); }
    template <class G>
    friend bool operator!=(const unexpected<G>& b, const Result& a) { return !(a == b); }

    // f(value) on success, giving a Result or a Status; the Error passed on otherwise.
    template <class F>
    auto and_then(F&& f) & { return and_then_of(*this, std::forward<F>(f)); }
    template <class F>
    auto and_then(F&& f) const& { return and_then_of(*this, std::forward<F>(f)); }
    template <class F>
    auto and_then(F&& f) && { return and_then_of(std::move(*this), std::forward<F>(f)); }
    // What f(value) gives, as a Result (a Status for void), on success.
    template <class F>
    auto transform(F&& f) & { return transform_of(*this, std::forward<F>(f)); }
    template <class F>
    auto transform(F&& f) const& { return transform_of(*this, std::forward<F>(f)); }
    template <class F>
    auto transform(F&& f) && { return transform_of(std::move(*this), std::forward<F>(f)); }
    // f(error) on failure, giving a Result<T>; the value passed on otherwise.
    template <class F>
    Result or_else(F&& f) const& { return or_else_of(*this, std::forward<F>(f)); }
    template <class F>
    Result or_else(F&& f) && { return or_else_of(std::move(*this), std::forward<F>(f)); }
    // f(error), an Error, in place of the error.
    template <class F>
    Result transform_error(F&& f) const& { return transform_error_of(*this, std::forward<F>(f)); }
    template <class F>
    Result transform_error(F&& f) && { return transform_error_of(std::move(*this), std::forward<F>(f)); }

private:
    template <class Self>
    static decltype(auto) value_of(Self&& self) {
        if constexpr (std::is_lvalue_reference_v<Self>) {
            return *std::get_if<0>(&self.state_);
        } else {
            return std::move(*std::get_if<0>(&self.state_));
        }
    }
    template <class Self>
    static decltype(auto) error_of(Self&& self) {
        if constexpr (std::is_lvalue_reference_v<Self>) {
            return static_cast<const Error&>(*std::get_if<1>(&self.state_));
        } else {
            return std::move(*std::get_if<1>(&self.state_));
        }
    }
    template <class Self, class F>
    static auto and_then_of(Self&& self, F&& f) {
        using R = std::remove_cv_t<std::remove_reference_t<std::invoke_result_t<F, decltype(value_of(std::declval<Self>()))>>>;
        static_assert(detail::is_result_v<R>, "and_then's function returns a torquill::Result or Status");
        if (self.has_value()) {
            return std::invoke(std::forward<F>(f), value_of(std::forward<Self>(self)));
        }
        return R(unexpect, error_of(std::forward<Self>(self)));
    }
    template <class Self, class F>
    static auto transform_of(Self&& self, F&& f) {
        using U = std::invoke_result_t<F, decltype(value_of(std::declval<Self>()))>;
        using R = detail::transformed_t<U>;
        if (!self.has_value()) {
            return R(unexpect, error_of(std::forward<Self>(self)));
        }
        if constexpr (std::is_void_v<U>) {
            std::invoke(std::forward<F>(f), value_of(std::forward<Self>(self)));
            return R();
        } else {
            return R(std::in_place, std::invoke(std::forward<F>(f), value_of(std::forward<Self>(self))));
        }
    }
    template <class Self, class F>
    static Result or_else_of(Self&& self, F&& f) {
        using R = std::remove_cv_t<std::remove_reference_t<std::invoke_result_t<F, decltype(error_of(std::declval<Self>()))>>>;
        static_assert(std::is_same_v<R, Result>, "or_else's function returns a Result of the same type");
        if (self.has_value()) {
            return Result(std::in_place, value_of(std::forward<Self>(self)));
        }
        return std::invoke(std::forward<F>(f), error_of(std::forward<Self>(self)));
    }
    template <class Self, class F>
    static Result transform_error_of(Self&& self, F&& f) {
        if (self.has_value()) {
            return Result(std::in_place, value_of(std::forward<Self>(self)));
        }
        return Result(unexpect, std::invoke(std::forward<F>(f), error_of(std::forward<Self>(self))));
    }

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

}  // namespace torquill
