/*
 * Checks how an Error grows, prints and is compared, and how a Duration is turned into text or
 * into a port's time-out. An Error starts as one message with a kind, and context() puts a new
 * message on top while the old ones move down into causes(). The kind follows the newest context
 * that names one, but a system code given at the bottom stays, so the tests read kind() and code()
 * apart. chain() supplies the two-level Error that the move tests compare against. The
 * static_asserts hold at compile time, so breaking one stops the build before a test runs.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "duration.h"
#include "torquill/error.h"

namespace torquill {
namespace {

TEST(ErrorChain, RendersMessageAloneWithoutCauses) {
    EXPECT_EQ(Error("timeout after 3", ErrorKind::port_failed).render(), "timeout after 3");
}

TEST(ErrorChain, RendersOneCauseIndentedByFour) {
    const Error error = Error("line one\nline two", ErrorKind::port_failed).context("top");
    // A lone cause gets no number, and its second line is indented like its first.
    EXPECT_EQ(error.render(), "top\n\nCaused by:\n    line one\n    line two");
}

TEST(ErrorChain, NumbersTwoOrMoreCausesAndIndentsTheirLinesBySeven) {
    const Error error = Error("No such file or directory", ErrorKind::port_failed).context("first\nsecond").context("top");
    // Number 0 is the cause nearest the top message, and the highest number is where the failure
    // began. Four spaces plus "0: " make seven columns, which is where a cause's further lines
    // start.
    EXPECT_EQ(error.render(),
              "top\n\nCaused by:\n"
              "    0: first\n"
              "       second\n"
              "    1: No such file or directory");
    EXPECT_EQ(error.message(), "top");
    EXPECT_EQ(error.causes().size(), 2U);
}

TEST(ErrorChain, ContextKeepsTheKindUnlessGivenAnother) {
    const Error timed_out("Operation timed out", Error::Kind::timed_out);
    // The copy leaves timed_out intact for the next use, since context() consumes the Error it is
    // called on.
    EXPECT_EQ(Error(timed_out).context("wrapped").kind(), ErrorKind::timed_out);
    const Error opening = Error(timed_out).context("couldn't make a new connection", ErrorKind::open_failed);
    EXPECT_EQ(opening.kind(), ErrorKind::open_failed);
    // timed_out() goes by the present kind, so relabelling hides a time-out that remains among the
    // causes.
    EXPECT_FALSE(opening.timed_out());
    EXPECT_EQ(opening.causes(), std::vector<std::string>{"Operation timed out"});
}

// Every Error names its kind: there is no default to fall into.
static_assert(!std::is_constructible_v<Error, std::string> && !std::is_constructible_v<Error, const char*>);
// Reading never throws, and what a temporary gives is its own.
static_assert(noexcept(std::declval<const Error&>().message()) && noexcept(std::declval<const Error&>().causes()));
static_assert(noexcept(std::declval<const Error&>().kind()) && noexcept(std::declval<const Error&>().code()));
static_assert(std::is_same_v<decltype(std::declval<const Error&>().message()), const std::string&>);
static_assert(std::is_same_v<decltype(std::declval<const Error&>().causes()), const std::vector<std::string>&>);
static_assert(std::is_same_v<decltype(std::declval<Error>().message()), std::string>);
static_assert(std::is_same_v<decltype(std::declval<Error>().causes()), std::vector<std::string>>);
// std::vector copies its elements when it grows if their move constructor might throw, so losing
// noexcept here would be costly as well as a change of contract.
static_assert(std::is_nothrow_move_constructible_v<Error> && std::is_nothrow_move_assignable_v<Error>);

// Equal on every call, so a test can move from one chain and compare the result with a fresh one.
Error chain() {
    return Error("No such file or directory", ErrorKind::port_failed, std::error_code(ENOENT, std::system_category()))
        .context("couldn't make a new connection", ErrorKind::open_failed);
}

TEST(ErrorMove, LeavesAnEmptyMessageNoCausesAndTheKindAndCode) {
    Error constructed_from = chain();
    const Error taken(std::move(constructed_from));
    Error assigned_from = chain();
    Error assigned("other", ErrorKind::busy);
    assigned = std::move(assigned_from);
    // Both ways of moving must leave the same state: texts gone, kind and code kept.
    for (const Error* moved : {&constructed_from, &assigned_from}) {
        EXPECT_EQ(moved->message(), "");
        EXPECT_TRUE(moved->causes().empty());
        EXPECT_EQ(moved->render(), "");
        EXPECT_EQ(moved->kind(), ErrorKind::open_failed);
        EXPECT_EQ(moved->code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_EQ(taken, chain());
    EXPECT_EQ(assigned, chain());
    // The right side has the same message and kind but no cause and no system code, so equality
    // has to look further than those two.
    EXPECT_NE(taken, Error("couldn't make a new connection", ErrorKind::open_failed));
    // Used again after the move: context on an emptied Error works as on any.
    EXPECT_EQ(std::move(constructed_from).context("again").render(), "again\n\nCaused by:\n    ");
}

TEST(ErrorMove, ATemporarysMessageAndCausesAreHandedOutAsCopiesOfTheirOwn) {
    // Binding to a const reference extends the life of a returned value. Were message() to return
    // a reference into the temporary, this would dangle after the semicolon.
    const std::string& message = chain().message();
    const std::vector<std::string>& causes = chain().causes();
    EXPECT_EQ(message, "couldn't make a new connection");
    ASSERT_EQ(causes.size(), 1U);
    EXPECT_EQ(causes.front(), "No such file or directory");
}

TEST(ErrorCode, CarriesTheSystemsCauseThroughContextAndTheKindInTheLibrarysCategory) {
    const Error opening = Error("No such file or directory", ErrorKind::port_failed,
                                std::error_code(ENOENT, std::system_category()))
                              .context("couldn't make a new connection", ErrorKind::open_failed);
    // std::errc is a portable condition, so the comparison goes through the category's mapping and
    // not through the raw number alone.
    EXPECT_EQ(opening.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(opening.code(), std::errc::permission_denied);
    EXPECT_EQ(opening.kind_code(), ErrorKind::open_failed);
    // name() gives a const char*, and the std::string makes this compare characters, not pointers.
    EXPECT_EQ(opening.kind_code().category().name(), std::string("torquill"));
    EXPECT_EQ(opening.kind_code().message(), "open_failed");
    // Without a system cause the code is the kind's.
    const Error silent("Operation timed out", ErrorKind::timed_out);
    EXPECT_FALSE(silent.system_code());
    EXPECT_EQ(silent.code(), ErrorKind::timed_out);
    // The library's category also maps this kind to the standard condition, so a caller can test
    // for a time-out without knowing ErrorKind.
    EXPECT_EQ(silent.code(), std::errc::timed_out);
}

TEST(Duration, PrintsInTheLargestFittingUnitWithAnExactFraction) {
    const struct {
        std::uint64_t milliseconds;
        // Trailing zeros of the fraction are dropped: 2050 ms is 2 s and 050 thousandths, printed
        // as 2.05s.
        const char* text;
    } cases[] = {{0, "0ns"}, {1, "1ms"}, {10, "10ms"}, {999, "999ms"}, {1000, "1s"},
                 {1500, "1.5s"}, {1234, "1.234s"}, {2050, "2.05s"}, {4294967295, "4294967.295s"}};
    for (const auto& c : cases) {
        EXPECT_EQ(format_duration(Duration::from_milliseconds(c.milliseconds)), c.text) << c.milliseconds;
    }
    // The braces hold seconds, then nanoseconds: 1'500'000 ns is 1.5 ms.
    EXPECT_EQ(format_duration({0, 1'500'000}), "1.5ms");
    EXPECT_EQ(format_duration({0, 1'000'001}), "1.000001ms");
    EXPECT_EQ(format_duration({0, 2'500}), "2.5\u00b5s");
    EXPECT_EQ(format_duration({0, 999}), "999ns");
    EXPECT_EQ(format_duration({3, 100}), "3.0000001s");
}

TEST(Duration, PortTimeOutIsWholeMillisecondsCappedBelowAllOnes) {
    EXPECT_EQ(port_timeout_milliseconds(Duration::from_milliseconds(250)), 250U);
    // Part of a millisecond is cut off, not rounded: 1.999999 ms gives 1.
    EXPECT_EQ(port_timeout_milliseconds({0, 1'999'999}), 1U);
    EXPECT_EQ(port_timeout_milliseconds(Duration::from_milliseconds(4294967294)), 4294967294U);
    EXPECT_EQ(port_timeout_milliseconds(Duration::from_milliseconds(4294967295)), 4294967294U);
    // This many seconds times 1000 does not fit in 64 bits, so the cap must hold without trusting
    // a wrapped product.
    EXPECT_EQ(port_timeout_milliseconds({UINT64_MAX, 0}), 4294967294U);
}

}  // namespace
}  // namespace torquill
