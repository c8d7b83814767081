// Code written against Result and Status in the subset they share with
// std::expected: built once as it stands (C++17) and once with std::expected
// put in by the rename (C++23, STD_EXPECTED defined), it must compile and
// pass both ways. The monadic operations join in where the standard library
// has them (__cpp_lib_expected 202211).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#if defined(STD_EXPECTED)
#include <expected>

#include "torquill/error.h"
namespace chosen {
// Stands in for the library's own Result, so the code below must keep to names and conversions
// that both types have.
template <class T>
using Result = std::expected<T, torquill::Error>;
using Status = std::expected<void, torquill::Error>;
using std::unexpect;
using std::unexpected;
}  // namespace chosen
#if __cpp_lib_expected >= 202211L
// Left undefined for an older std::expected, which skips the block of monadic checks in main.
#define MONADIC 1
#endif
#else
#include "torquill/result.h"
namespace chosen {
using torquill::Result;
using torquill::Status;
using torquill::unexpect;
using torquill::unexpected;
}  // namespace chosen
#define MONADIC 1
#endif

namespace {

using chosen::Result;
using chosen::Status;
using chosen::unexpect;
using chosen::unexpected;
using torquill::Error;
using torquill::ErrorKind;

int failures = 0;

// Counts and reports a failure but does not stop, so one run shows all that fail; main turns the
// count into the exit status.
void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "failed: %s\n", what);
        ++failures;
    }
}

// The error goes out through unexpected() because std::expected takes no bare Error. Text that is
// not empty must start with a number, or std::stoi throws.
Result<int> parsed(const std::string& text) {
    if (text.empty()) {
        return unexpected(Error("nothing to read", ErrorKind::invalid_argument));
    }
    return std::stoi(text);
}

Status armed(bool ok) {
    if (!ok) {
        return unexpected(Error("timeout after 3", ErrorKind::timed_out));
    }
    // An empty brace makes a Status that holds success.
    return {};
}

}  // namespace

int main() {
    const Result<int> seven = parsed("7");
    const Result<int> none = parsed("");
    check(seven.has_value() && *seven == 7 && seven.value() == 7, "a value");
    check(!none && none.error().kind() == ErrorKind::invalid_argument, "an error");
    check(none.value_or(-1) == -1 && seven.value_or(-1) == 7, "value_or");
    // A value and an error are never equal, whatever they hold.
    check(seven == 7 && seven != 8 && seven == parsed("7") && none != seven, "==");
    check(none == unexpected(Error("nothing to read", ErrorKind::invalid_argument)), "== unexpected");

    // The arguments after unexpect go to Error's constructor, with no Error built first.
    Result<std::string> text(unexpect, "made in place", ErrorKind::busy);
    check(!text && text.error().message() == "made in place", "unexpect");
    text.emplace(std::string("back"));  // std::expected::emplace takes only what cannot throw
    check(text && *text == "back" && text->size() == 4, "emplace");
    Result<std::string> other = unexpected(Error("other", ErrorKind::busy));
    // The two hold different states, so the swap must carry a string one way and an Error the
    // other.
    text.swap(other);
    check(!text && other && *other == "back", "swap");
    // Unqualified, so that argument-dependent lookup finds the swap belonging to whichever type is
    // chosen. It undoes the member swap above.
    swap(text, other);
    check(text && !other, "swap()");

    Status done = armed(true);
    const Status silent = armed(false);
    check(done.has_value() && !silent && silent.error().timed_out(), "Status");
    check(done != silent && done == armed(true), "Status ==");
    done = armed(false);
    // With no value to give, emplace() just drops the error and leaves success.
    done.emplace();
    check(done.has_value(), "Status emplace");
    done.value();

#if MONADIC
    const auto doubled = seven.and_then([](int v) -> Result<int> { return v * 2; });
    check(doubled && *doubled == 14, "and_then");
    // The function is not called; the error passes through.
    check(!none.and_then([](int v) -> Result<int> { return v; }), "and_then of an error");
    // transform wraps the plain string itself, whereas and_then needs a function that returns a
    // Result.
    const auto text_of = seven.transform([](int v) { return std::to_string(v); });
    check(text_of && *text_of == "7", "transform");
    check(none.or_else([](const Error&) -> Result<int> { return 0; }) == 0, "or_else");
    // The error arrives as const, so context() is called on a copy; "reading" becomes the message
    // and the old one a cause.
    const auto relabelled = none.transform_error([](const Error& e) { return Error(e).context("reading"); });
    check(!relabelled && relabelled.error().message() == "reading", "transform_error");
    check(silent.or_else([](const Error&) -> Status { return {}; }).has_value(), "Status or_else");
    // A Status has no value to pass, so the function takes no argument, and it may change the
    // type, here to Result<int>.
    check(armed(true).and_then([] { return parsed("5"); }) == 5, "Status and_then");
#endif
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
