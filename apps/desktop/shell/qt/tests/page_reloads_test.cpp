#include "shell/qt/page_reloads.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestavon::desktop::qt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Ends of a page's render process at given times (seconds after the first
// load) and the waits they get.
TEST(PageReloads, EndsInARowWaitLongerAndALongLifeStartsAfresh) {
    struct Case {
        const char* name;
        std::vector<int> ends_s;
        std::vector<long> waits_ms;
    } cases[] = {
        {"one end loads again at once", {100}, {0}},
        {"ends far apart each load at once", {100, 200, 300}, {0, 0, 0}},
        {"ends in a row double up to the longest",
         {100, 101, 103, 107, 115, 131, 162, 193},
         {0, 1'000, 2'000, 4'000, 8'000, 16'000, 30'000, 30'000}},
        // The life counts from the load after the wait: 16 s of waiting and
        // 14 s of life are no quiet half minute.
        {"the wait is no life",
         {100, 101, 103, 107, 115, 131, 161},
         {0, 1'000, 2'000, 4'000, 8'000, 16'000, 30'000}},
        {"quiet after the load starts afresh", {100, 101, 132}, {0, 1'000, 0}},
        {"just short of quiet is in a row", {100, 129}, {0, 1'000}},
    };
    const auto start = PageReloads::Clock::time_point{} + seconds(1'000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageReloads reloads(PageReloadTimings{seconds(30), seconds(1), seconds(30)});
        // The page loaded for the first time at 0 s: the first end has no
        // earlier load to be quick after.
        ASSERT_EQ(c.ends_s.size(), c.waits_ms.size());
        for (std::size_t i = 0; i < c.ends_s.size(); ++i)
            EXPECT_EQ(reloads.on_end(start + seconds(c.ends_s[i])), milliseconds(c.waits_ms[i]))
                << "end " << i;
    }
}

TEST(PageReloads, AFirstWaitAboveTheLongestIsCapped) {
    PageReloads reloads(PageReloadTimings{seconds(30), seconds(60), seconds(10)});
    const auto t = PageReloads::Clock::time_point{} + seconds(100);
    EXPECT_EQ(reloads.on_end(t), milliseconds(0));
    EXPECT_EQ(reloads.on_end(t + seconds(1)), seconds(10));
}

}  // namespace
}  // namespace kestavon::desktop::qt
