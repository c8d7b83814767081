// Result and Status behave as std::expected does, with checked access.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

#include "torquill/result.h"

namespace torquill {
namespace {

// Supplies a fresh temporary on each call, holding either a pointer to 7 or a timed_out failure.
// The value type is move-only, so an operation below that copied it instead of moving it would not
// compile.
Result<std::unique_ptr<int>> made(bool succeed) {
    if (succeed) {
        return std::make_unique<int>(7);
    }
    return Error("Operation timed out", ErrorKind::timed_out);
}

TEST(Result, ValueOfATemporaryIsHandedOutByValueNotAsAReferenceIntoIt) {
    // decltype does not run made(); it only inspects the type. If value() returned a reference
    // into the temporary, decltype would give std::unique_ptr<int>&& and is_same_v would be false.
    static_assert(std::is_same_v<decltype(made(true).value()), std::unique_ptr<int>>);
    static_assert(std::is_same_v<decltype(*made(true)), std::unique_ptr<int>>);
    // A non-const lvalue reference cannot bind to it: the dangling form does not compile.
    static_assert(!std::is_convertible_v<decltype(made(true).value()), std::unique_ptr<int>&>);
    const std::unique_ptr<int>& kept = made(true).value();  // bound to a temporary of its own: lives on
    // The Result from made(true) was destroyed at the end of the previous statement, so this read
    // is valid only because the pointer was moved out of it first.
    EXPECT_EQ(*kept, 7);
}

TEST(Result, AccessToTheAlternativeNotHeldThrowsBadResultAccess) {
    Result<std::string> failed = Error("crc mismatch during reading", ErrorKind::damaged_reply);
    EXPECT_FALSE(failed.has_value());
    EXPECT_FALSE(static_cast<bool>(failed));
    try {
        (void)failed.value();
        ADD_FAILURE() << "value() of a failure returned";
    } catch (const BadResultAccess& access) {
        // The exception carries the held Error when a value was asked of a failure; for error() on
        // a success there is none to carry, and the pointer is null.
        ASSERT_NE(access.error(), nullptr);
        EXPECT_EQ(access.error()->kind(), ErrorKind::damaged_reply);
        // Only the message has to appear in what(), so the text around it may change.
        EXPECT_NE(std::string(access.what()).find("crc mismatch during reading"), std::string::npos);
    }
    // std::expected leaves * and -> undefined on a failure; here both are checked and throw as
    // value() does.
    EXPECT_THROW((void)*failed, BadResultAccess);
    EXPECT_THROW((void)failed->size(), BadResultAccess);
    EXPECT_EQ(failed.value_or("fallback"), "fallback");

    Result<std::string> succeeded = std::string("value");
    EXPECT_EQ(*succeeded, "value");
    EXPECT_EQ(succeeded->size(), 5U);
    EXPECT_EQ(succeeded.value_or("fallback"), "value");
    try {
        (void)succeeded.error();
        ADD_FAILURE() << "error() of a success returned";
    } catch (const BadResultAccess& access) {
        EXPECT_EQ(access.error(), nullptr);
    }
}

TEST(Status, ChecksItsErrorAndThrowsFromValueOnFailure) {
    const Status done;
    EXPECT_TRUE(done.has_value());
    EXPECT_NO_THROW(done.value());
    EXPECT_THROW((void)done.error(), BadResultAccess);
    const Status failed = Error("timeout after 3", ErrorKind::timed_out);
    EXPECT_FALSE(failed);
    EXPECT_THROW(failed.value(), BadResultAccess);
    EXPECT_EQ(failed.error().render(), "timeout after 3");
}

// Each call builds a separate Error, so the equalities below hold by content, not by identity.
Error timed_out() { return Error("timeout after 3", ErrorKind::timed_out); }

TEST(Result, IsMadeFromUnexpectedOrInPlaceAndComparesByWhatItHolds) {
    const Result<int> failed = unexpected(timed_out());
    const Result<int> in_place(unexpect, "timeout after 3", ErrorKind::timed_out);
    const Result<int> five(std::in_place, 5);
    const struct {
        const char* what;
        bool equal;
        bool expected;
    } cases[] = {
        {"failures alike", failed == in_place, true},
        {"failure and value", failed == five, false},
        {"value and value", five == Result<long>(5L), true},
        {"value and plain", five == 5 && 5 == five && five != 6, true},
        {"failure and plain", failed == 5, false},
        {"failure and unexpected", failed == unexpected(timed_out()) && unexpected(timed_out()) == failed, true},
        {"other error", failed == unexpected(Error("timeout after 2", ErrorKind::timed_out)), false},
        {"value and unexpected", five == unexpected(timed_out()), false},
        {"Status", Status() == Status() && Status(unexpected(timed_out())) == unexpected(timed_out()), true},
        {"Status kinds", Status(unexpected(timed_out())) == Status(unexpect, "timeout after 3", ErrorKind::busy),
         false},
    };
    // The comparisons already ran while the table was being initialised; the loop only reports
    // them, with the row's label.
    for (const auto& c : cases) {
        EXPECT_EQ(c.equal, c.expected) << c.what;
    }
}

TEST(Result, EmplaceAndSwapReplaceWhatIsHeld) {
    Result<std::unique_ptr<int>> held = unexpected(timed_out());
    // emplace drops the error and returns a reference to the new value, so the star dereferences
    // the unique_ptr itself.
    EXPECT_EQ(*held.emplace(std::make_unique<int>(3)), 3);
    Result<std::unique_ptr<int>> other = unexpected(timed_out());
    // The two sides hold different alternatives, so the pointer moves one way and the error the
    // other.
    swap(held, other);
    EXPECT_FALSE(held);
    ASSERT_TRUE(other);
    // The first star opens the Result, the second the pointer inside it.
    EXPECT_EQ(**other, 3);
    Status status = unexpected(timed_out());
    Status done;
    status.swap(done);
    EXPECT_TRUE(status);
    EXPECT_FALSE(done);
    // A Status has no value to pass, so emplace without arguments just turns the failure into a
    // success.
    done.emplace();
    EXPECT_TRUE(done);
}

// The monadic operations, on lvalues and on temporaries of a move-only type:
// each passes the other alternative on untouched.
TEST(Result, MonadicOperationsRunOnTheirAlternativeAndPassTheOtherOn) {
    auto doubled = [](std::unique_ptr<int> p) -> Result<int> { return *p * 2; };
    // doubled takes its pointer by value, so and_then must move it out of the temporary: 7 * 2
    // gives 14.
    EXPECT_EQ(made(true).and_then(doubled), 14);
    // The error crosses from a Result of a pointer to a Result<int> with its kind intact.
    EXPECT_EQ(made(false).and_then(doubled).error().kind(), ErrorKind::timed_out);
    const Result<std::unique_ptr<int>> kept = made(true);
    // On a const lvalue the callable gets a const reference, and kept still holds its 7 for the
    // next check.
    EXPECT_EQ(kept.and_then([](const std::unique_ptr<int>& p) -> Result<int> { return *p; }), 7);
    EXPECT_EQ(kept.transform([](const std::unique_ptr<int>& p) { return *p + 1; }), 8);
    EXPECT_EQ(made(true).transform([](std::unique_ptr<int> p) { return std::to_string(*p); }), std::string("7"));

    int seen = 0;
    Status ran = made(true).transform([&](std::unique_ptr<int> p) { seen = *p; });  // void: a Status
    EXPECT_TRUE(ran);
    EXPECT_EQ(seen, 7);
    // The callable would set seen to 0, so the 7 found afterwards shows that it never ran.
    EXPECT_FALSE(made(false).transform([&](std::unique_ptr<int>) { seen = 0; }));
    EXPECT_EQ(seen, 7);

    // Yields 0 where made yields 7, so the number read back tells whether the fallback ran.
    auto fallback = [](Error) -> Result<std::unique_ptr<int>> { return std::make_unique<int>(0); };
    EXPECT_EQ(*made(false).or_else(fallback).value(), 0);
    EXPECT_EQ(*made(true).or_else(fallback).value(), 7);
    auto wrapped = [](Error e) { return std::move(e).context("reading M1"); };
    const auto relabelled = made(false).transform_error(wrapped);
    // The added context becomes the headline, and render() lists the original message beneath it
    // as the cause.
    EXPECT_EQ(relabelled.error().render(), "reading M1\n\nCaused by:\n    Operation timed out");
    EXPECT_EQ(*made(true).transform_error(wrapped).value(), 7);
}

TEST(Status, MonadicOperationsRunOnTheirAlternativeAndPassTheOtherOn) {
    const Status done;
    const Status failed = unexpected(timed_out());
    EXPECT_EQ(done.and_then([] { return Result<int>(4); }), 4);
    EXPECT_EQ(failed.and_then([] { return Result<int>(4); }), unexpected(timed_out()));
    EXPECT_EQ(done.transform([] { return 5; }), 5);
    EXPECT_FALSE(failed.transform([] { return 5; }));
    // or_else can recover: the error is a time-out, so the callable returns a successful Status.
    EXPECT_TRUE(failed.or_else([](const Error& e) { return e.timed_out() ? Status() : Status(e); }));
    // The error arrives as const, so it is copied before context is added; message() gives only
    // the outermost text, without the cause.
    EXPECT_EQ(failed.transform_error([](const Error& e) { return Error(e).context("arming"); }).error().message(),
              "arming");
    EXPECT_TRUE(done.transform_error([](const Error& e) { return Error(e).context("arming"); }));
}

}  // namespace
}  // namespace torquill
