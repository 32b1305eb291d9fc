#include "session/first_ready.h"

#include <gtest/gtest.h>

#include <variant>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/timeout.h"

namespace kestavon::session {
namespace {

using namespace std::chrono_literals;

struct FromA {
    int value = 0;
};
struct FromB {
    int value = 0;
};
using Item = std::variant<std::monostate, FromA, FromB>;

// Two sources that are always ready: each pass serves one of them, drawn at
// random, and nothing a cancelled branch had taken is lost.
TEST(FirstReady, BusySourcesShareThePassesAndLoseNothing) {
    rt::Runtime runtime(rt::RuntimeOptions{2, 1});
    auto outcome = runtime.block_on([]() -> asio::awaitable<std::pair<int, int>> {
        constexpr int kEach = 500;
        auto [a_tx, a_rx] = rt::channel<int>(kEach);
        auto [b_tx, b_rx] = rt::channel<int>(kEach);
        for (int i = 0; i < kEach; ++i) {
            (void)a_tx.try_send(i);
            (void)b_tx.try_send(i);
        }
        Branches<Item, 2> branches{
            [&a_rx]() -> asio::awaitable<Item> {
                auto v = co_await a_rx.receive();
                co_return FromA{v.value_or(-1)};
            },
            [&b_rx]() -> asio::awaitable<Item> {
                auto v = co_await b_rx.receive();
                co_return FromB{v.value_or(-1)};
            },
        };
        int next_a = 0, next_b = 0, a_in_first_half = 0;
        while (next_a < kEach || next_b < kEach) {
            std::vector<Item> got = co_await first_ready(branches, random_start(2));
            for (Item& item : got) {
                if (auto* a = std::get_if<FromA>(&item)) {
                    EXPECT_EQ(a->value, next_a);  // in order, none skipped
                    ++next_a;
                    if (next_a + next_b <= kEach) ++a_in_first_half;
                } else if (auto* b = std::get_if<FromB>(&item)) {
                    EXPECT_EQ(b->value, next_b);
                    ++next_b;
                }
            }
        }
        co_return std::pair{next_a + next_b, a_in_first_half};
    });
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->first, 1000);
    // Neither source starved the other while both were busy.
    EXPECT_GT(outcome->second, 150);
    EXPECT_LT(outcome->second, 350);
}

}  // namespace
}  // namespace kestavon::session
