// The agreed punch instant and the candidate addresses of an offer.

#include "service/punch_time.h"

#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "runtime/runtime.h"

namespace kestavon::core {
namespace {

using std::chrono::milliseconds;

TEST(PunchTime, WaitsOnlyForAnInstantUpToTheLimitAhead) {
    constexpr std::uint64_t now = 1'700'000'000'000;
    const milliseconds limit(5'000);
    struct Case {
        const char* name;
        std::optional<std::uint64_t> instant;
        std::optional<long> wait_ms;
    };
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"now", now, std::nullopt},
        {"1 ms ahead", now + 1, 1},
        {"2 s ahead", now + 2'000, 2'000},
        {"exactly the limit ahead", now + 5'000, 5'000},
        {"just beyond the limit", now + 5'001, std::nullopt},
        {"10 s ahead", now + 10'000, std::nullopt},
        {"in the past", now - 1, std::nullopt},
        {"long past", std::uint64_t{0}, std::nullopt},
        {"the largest instant", UINT64_MAX, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto w = punch_wait(c.instant, now, limit);
        ASSERT_EQ(w.has_value(), c.wait_ms.has_value()) << c.name;
        if (w) {
            EXPECT_EQ(w->count(), *c.wait_ms) << c.name;
        }
    }
    // A clock before 1970 reads 0: any instant up to the limit is waited for.
    EXPECT_EQ(punch_wait(3'000, 0, limit), milliseconds(3'000));
}

TEST(PunchTime, SleepsUntilTheInstantOnTheRuntimesTimer) {
    rt::Runtime runtime(rt::RuntimeOptions{1, 1});
    const auto started = std::chrono::steady_clock::now();
    auto slept = runtime.block_on([]() -> asio::awaitable<void> {
        co_await sleep_until_unix_ms(rt::unix_millis_now() + 150, milliseconds(5'000));
    });
    ASSERT_TRUE(slept);
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(140));
    // Beyond the limit: no wait at all.
    const auto again = std::chrono::steady_clock::now();
    ASSERT_TRUE(runtime.block_on([]() -> asio::awaitable<void> {
        co_await sleep_until_unix_ms(rt::unix_millis_now() + 60'000, milliseconds(5'000));
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - again, milliseconds(1'000));
}

google::protobuf::RepeatedPtrField<std::string> texts(std::initializer_list<const char*> list) {
    google::protobuf::RepeatedPtrField<std::string> out;
    for (const char* t : list) out.Add(t);
    return out;
}

std::vector<std::string> parsed(std::initializer_list<const char*> lan,
                                std::initializer_list<const char*> reflexive) {
    std::vector<std::string> out;
    for (const auto& a : parse_socket_addrs(texts(lan), texts(reflexive))) {
        std::string t = a.address().is_v6() ? "[" + a.address().to_string() + "]" : a.address().to_string();
        out.push_back(t + ":" + std::to_string(a.port()));
    }
    return out;
}

using Texts = std::vector<std::string>;

TEST(PunchTime, CandidatesAreTheLanAddressesThenTheReflexiveOnes) {
    EXPECT_EQ(parsed({"192.168.1.2:5", "10.0.0.2:5"}, {"203.0.113.7:40000"}),
              (Texts{"192.168.1.2:5", "10.0.0.2:5", "203.0.113.7:40000"}));
    // The last LAN address equal to the first reflexive one is dialled once.
    EXPECT_EQ(parsed({"192.168.1.2:5", "203.0.113.7:1"}, {"203.0.113.7:1", "203.0.113.7:2"}),
              (Texts{"192.168.1.2:5", "203.0.113.7:1", "203.0.113.7:2"}));
    // A, B, A: three dials.
    EXPECT_EQ(parsed({"10.0.0.1:1", "10.0.0.2:1", "10.0.0.1:1"}, {}),
              (Texts{"10.0.0.1:1", "10.0.0.2:1", "10.0.0.1:1"}));
    // The same address and another port is another address.
    EXPECT_EQ(parsed({"10.0.0.1:1"}, {"10.0.0.1:2"}), (Texts{"10.0.0.1:1", "10.0.0.1:2"}));
    EXPECT_EQ(parsed({"[2001:db8::1]:7", "[2001:db8::1]:7"}, {}), (Texts{"[2001:db8::1]:7"}));
}

TEST(PunchTime, TextsThatAreNoAddressesAreSkipped) {
    EXPECT_TRUE(parsed({"host.example:5", "", "10.0.0.1", "10.0.0.1:", "10.0.0.1:70000", "2001:db8::1:5",
                        "[10.0.0.1]:5"},
                       {"rv:1", " 10.0.0.1:5", "10.0.0.1:5 ", "::1"})
                    .empty());
    // A skipped text between two equal addresses leaves them neighbours.
    EXPECT_EQ(parsed({"10.0.0.1:1", "junk", "10.0.0.1:1"}, {}), (Texts{"10.0.0.1:1"}));
}

}  // namespace
}  // namespace kestavon::core
