#include "session/first_ready.h"

#include <gtest/gtest.h>

#include <variant>

#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "support/general/co_assert.h"
#include "support/general/virtual_time.h"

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

// Sources that lose a pass keep their waits: a source's wait is started once
// per item it yields, not once per pass, and what any source took is handed
// out, in order, however the passes go.
TEST(FirstReadyLoop, LosingSourcesKeepWaitingAndEveryItemIsHandedOutOnce) {
    testsupport::VirtualTime vt;
    auto [a_tx, a_rx] = rt::channel<int>(64);
    auto [b_tx, b_rx] = rt::channel<int>(64);
    auto [c_tx, c_rx] = rt::channel<int>(64);  // never sends: waits all along
    std::array<int, 3> started{};
    auto source = [&started](rt::Receiver<int>& rx, int index) {
        return [&started, &rx, index]() -> asio::awaitable<Item> {
            ++started[static_cast<std::size_t>(index)];
            auto v = co_await rx.receive();
            if (index == 0) co_return FromA{v.value_or(-1)};
            co_return FromB{v.value_or(-1)};
        };
    };
    const auto got = vt.run(
        [&]() -> asio::awaitable<std::vector<std::pair<std::size_t, int>>> {
            const asio::any_io_executor ex = co_await asio::this_coro::executor;
            Branches<Item, 3> branches{source(a_rx, 0), source(b_rx, 1), source(c_rx, 2)};
            FirstReady<Item, 3> sources(ex, std::move(branches));
            std::vector<std::pair<std::size_t, int>> out;
            for (int i = 0; i < 10; ++i) {
                (void)a_tx.try_send(i);
                if (i % 3 == 0) (void)b_tx.try_send(100 + i);
                auto [index, item] = co_await sources.next(random_start(3));
                out.emplace_back(index,
                                 index == 0 ? std::get<FromA>(item).value : std::get<FromB>(item).value);
            }
            // Whatever came and was not asked for yet comes out at the end,
            // and the wait that never got anything is cancelled.
            auto left = co_await sources.close(0);
            for (auto& [index, item] : left)
                out.emplace_back(index,
                                 index == 0 ? std::get<FromA>(item).value : std::get<FromB>(item).value);
            co_return out;
        },
        std::chrono::seconds(1));

    std::vector<int> from_a, from_b;
    for (const auto& [index, v] : got) (index == 0 ? from_a : from_b).push_back(v);
    // Items still queued in the channels at the end stay there, untaken.
    std::vector<int> rest_a;
    for (auto v = a_rx.try_receive(); v.ok(); v = a_rx.try_receive()) rest_a.push_back(*v);
    from_a.insert(from_a.end(), rest_a.begin(), rest_a.end());
    std::vector<int> rest_b;
    for (auto v = b_rx.try_receive(); v.ok(); v = b_rx.try_receive()) rest_b.push_back(*v);
    from_b.insert(from_b.end(), rest_b.begin(), rest_b.end());
    EXPECT_EQ(from_a, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(from_b, (std::vector<int>{100, 103, 106, 109}));
    // One start each at the beginning and one per item taken before the
    // last pass, never one per pass.
    EXPECT_EQ(started[0] + started[1], 2 + 9);
    EXPECT_EQ(started[2], 1);
}

// A closed source is retired and waited on no more; the others go on.
TEST(FirstReadyLoop, ARetiredSourceIsNotWaitedOnAgain) {
    testsupport::VirtualTime vt;
    auto [a_sender, a_rx] = rt::channel<int>(4);
    std::optional<rt::Sender<int>> a_tx(std::move(a_sender));
    auto [b_tx, b_rx] = rt::channel<int>(4);
    int a_started = 0;
    Branches<Item, 2> branches{
        [&a_started, &rx = a_rx]() -> asio::awaitable<Item> {
            ++a_started;
            auto v = co_await rx.receive();
            co_return FromA{v.value_or(-1)};
        },
        [&rx = b_rx]() -> asio::awaitable<Item> {
            auto v = co_await rx.receive();
            co_return FromB{v.value_or(-1)};
        },
    };
    const int b_seen = vt.run(
        [&]() -> asio::awaitable<int> {
            const asio::any_io_executor ex = co_await asio::this_coro::executor;
            FirstReady<Item, 2> sources(ex, branches);
            a_tx.reset();  // nothing more from a
            auto [index, item] = co_await sources.next(0);
            EXPECT_EQ(index, 0u);
            EXPECT_EQ(std::get<FromA>(item).value, -1);
            sources.retire(index);
            (void)b_tx.try_send(5);
            auto [index2, item2] = co_await sources.next(0);
            EXPECT_EQ(index2, 1u);
            (void)co_await sources.close(0);
            co_return std::get<FromB>(item2).value;
        },
        std::chrono::seconds(1));
    EXPECT_EQ(b_seen, 5);
    EXPECT_EQ(a_started, 1);
}

// A caller cancelled while it waits loses nothing: an item that comes later
// is there for the next call, and close() still waits for every wait.
TEST(FirstReadyLoop, ACancelledCallerLosesNothing) {
    testsupport::VirtualTime vt;
    const auto clock = vt.clock();
    auto [tx, rx] = rt::channel<int>(4);
    Branches<Item, 1> branches{[&rx = rx, clock]() -> asio::awaitable<Item> {
        co_await clock->sleep_for(std::chrono::milliseconds(50));  // comes after the caller gave up
        auto v = co_await rx.receive();
        co_return FromA{v.value_or(-1)};
    }};
    (void)tx.try_send(8);
    const int v = vt.run(
        [&]() -> asio::awaitable<int> {
            const asio::any_io_executor ex = co_await asio::this_coro::executor;
            FirstReady<Item, 1> sources(ex, branches);
            auto first = co_await rt::with_timeout(*clock, std::chrono::milliseconds(10), sources.next(0));
            EXPECT_FALSE(first.ok());
            auto [index, item] = co_await sources.next(0);
            (void)index;
            (void)co_await sources.close(0);
            co_return std::get<FromA>(item).value;
        },
        std::chrono::seconds(1));
    EXPECT_EQ(v, 8);
    EXPECT_EQ(vt.elapsed(), std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace kestavon::session
