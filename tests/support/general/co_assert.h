#pragma once
// ASSERT_* returns from the function, which a coroutine cannot: these end the
// coroutine instead. (Nor may SCOPED_TRACE span a co_await: its trace stack
// belongs to the thread, and the coroutine may resume on another one.)

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)                         \
    if (cond) {                                      \
    } else {                                         \
        ADD_FAILURE() << "Expected to hold: " #cond; \
        co_return;                                   \
    }
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
#define CO_ASSERT_EQ(a, b) \
    if ((a) == (b)) {      \
    } else {               \
        EXPECT_EQ(a, b);   \
        co_return;         \
    }
