// Result and Status behave as std::expected does, with checked access.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

#include "torquill/result.h"

namespace torquill {
namespace {

// Gives either alternative on demand. The value is a move-only type, so a Result that copied its
// value on the way out would not compile.
Result<std::unique_ptr<int>> made(bool succeed) {
    if (succeed) {
        return std::make_unique<int>(7);
    }
    return Error("Operation timed out", ErrorKind::timed_out);
}

TEST(Result, ValueOfATemporaryIsHandedOutByValueNotAsAReferenceIntoIt) {
    // decltype does not run the call: these lines check types while compiling.
    static_assert(std::is_same_v<decltype(made(true).value()), std::unique_ptr<int>>);
    static_assert(std::is_same_v<decltype(*made(true)), std::unique_ptr<int>>);
    // A non-const lvalue reference cannot bind to it: the dangling form does not compile.
    static_assert(!std::is_convertible_v<decltype(made(true).value()), std::unique_ptr<int>&>);
    // The reference extends the life of the pointer that value() returns. Were it a reference into
    // the Result, that Result would be gone at the end of this statement and the next line would
    // read freed memory.
    const std::unique_ptr<int>& kept = made(true).value();  // bound to a temporary of its own: lives on
    EXPECT_EQ(*kept, 7);
}

TEST(Result, AccessToTheAlternativeNotHeldThrowsBadResultAccess) {
    Result<std::string> failed = Error("crc mismatch during reading", ErrorKind::damaged_reply);
    EXPECT_FALSE(failed.has_value());
    EXPECT_FALSE(static_cast<bool>(failed));
    try {
        (void)failed.value();
        // Reached only if nothing was thrown. A try block is used because the exception's contents
        // are checked as well as its type.
        ADD_FAILURE() << "value() of a failure returned";
    } catch (const BadResultAccess& access) {
        // Stops the test before the next line follows a null pointer. The exception carries the
        // held error when a value was asked for, and null when an error was asked of a success.
        ASSERT_NE(access.error(), nullptr);
        EXPECT_EQ(access.error()->kind(), ErrorKind::damaged_reply);
        EXPECT_NE(std::string(access.what()).find("crc mismatch during reading"), std::string::npos);
    }
    EXPECT_THROW((void)*failed, BadResultAccess);
    EXPECT_THROW((void)failed->size(), BadResultAccess);
    // The one access here that does not throw on a failure: it gives the fallback instead.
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
    // A default-built Status is a success. It has no value to hand out, so value() serves as a
    // check that throws on failure.
    const Status done;
    EXPECT_TRUE(done.has_value());
    EXPECT_NO_THROW(done.value());
    EXPECT_THROW((void)done.error(), BadResultAccess);
    const Status failed = Error("timeout after 3", ErrorKind::timed_out);
    EXPECT_FALSE(failed);
    EXPECT_THROW(failed.value(), BadResultAccess);
    EXPECT_EQ(failed.error().render(), "timeout after 3");
}

}  // namespace
}  // namespace torquill
