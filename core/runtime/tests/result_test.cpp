/*
 * Checks that a result carries either a value or an error, through a helper that fails on odd
 * numbers and through results built directly.
 */
#include "runtime/result.h"

#include <gtest/gtest.h>

#include <string>

namespace kestavon::rt {
namespace {

Result<int, std::string> half(int n) {
    if (n % 2) return err(std::string("odd"));
    return n / 2;
}

TEST(Result, CarriesValueOrError) {
    auto a = half(4);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(*a, 2);
    auto b = half(3);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), "odd");
    EXPECT_EQ(b.value_or(-1), -1);
}

TEST(Result, SameValueAndErrorTypeStayApart) {
    Result<std::string, std::string> v = std::string("value");
    // Both sides are strings, so only the err() wrapper makes this one an error; a bare string
    // becomes the value.
    Result<std::string, std::string> e = err(std::string("error"));
    EXPECT_TRUE(v.ok());
    EXPECT_FALSE(e.ok());
    EXPECT_EQ(e.error(), "error");
}

TEST(Result, VoidResult) {
    Result<void, int> good = ok<int>();
    Result<void, int> bad = err(5);
    EXPECT_TRUE(good.ok());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), 5);
}

}  // namespace
}  // namespace kestavon::rt
