// The agreed punch instant and the candidate addresses of an offer.

#include "service/punch_time.h"

#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "runtime/runtime.h"

namespace kestavon::core {
namespace {

using std::chrono::milliseconds;

// Pins down punch_wait as a plain calculation from instant, current time and limit, then runs
// sleep_until_unix_ms against the real clock on a runtime of its own. The address tests feed text
// lists through small helpers that turn the resulting endpoints back into text, so expectations
// read like the input. parse_socket_addrs keeps LAN before reflexive addresses and drops only
// neighbouring repeats; offer_candidates puts reflexive ones first, drops every repeat, filters by
// the local endpoint's address family and stops at a cap. The tests share no state and can run in
// any order.
TEST(PunchTime, WaitsOnlyForAnInstantUpToTheLimitAhead) {
    constexpr std::uint64_t now = 1'700'000'000'000;
    const milliseconds limit(5'000);
    struct Case {
        const char* name;
        std::optional<std::uint64_t> instant;
        // None means no wait at all. An instant equal to now belongs here too: it gives none, not
        // a wait of 0 ms.
        std::optional<long> wait_ms;
    };
    // The limit is inclusive: 5,000 ms ahead is waited for, 5,001 is not, and a longer wait is
    // dropped rather than cut down to 5,000. The unsigned edges matter as well: now - 1 less now
    // wraps to 2^64 - 1, and the largest instant less now does not fit a signed 64-bit count;
    // neither may come out as a wait.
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
        // Has to stop the test on a mismatch: the comparison below reads c.wait_ms whenever w
        // holds a value.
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
    // The instant is set from the wall clock in whole milliseconds but the time is measured on the
    // steady clock, so 10 of the 150 ms are left as tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(140));
    // Beyond the limit: no wait at all.
    const auto again = std::chrono::steady_clock::now();
    ASSERT_TRUE(runtime.block_on([]() -> asio::awaitable<void> {
        co_await sleep_until_unix_ms(rt::unix_millis_now() + 60'000, milliseconds(5'000));
    }));
    // One second lies well below both the 60 s asked for and the 5 s limit, so a wait cut down to
    // the limit would fail here too.
    EXPECT_LT(std::chrono::steady_clock::now() - again, milliseconds(1'000));
}

google::protobuf::RepeatedPtrField<std::string> texts(std::initializer_list<const char*> list) {
    google::protobuf::RepeatedPtrField<std::string> out;
    for (const char* t : list) out.Add(t);
    return out;
}

// Leaves order and repeats as they come, since both are under test. IPv6 addresses get their
// brackets back, so "[2001:db8::1]:7" comes out as it went in.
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

// An address is compared only with the one kept just before it, and the joint between the two
// lists is no exception: in the second check four texts give three endpoints.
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
    // Each text lacks something an address needs: a numeric host, a port, a port of at most 65535,
    // brackets around IPv6 (without them the last group could be the port), or freedom from
    // surrounding blanks.
    EXPECT_TRUE(parsed({"host.example:5", "", "10.0.0.1", "10.0.0.1:", "10.0.0.1:70000", "2001:db8::1:5",
                        "[10.0.0.1]:5"},
                       {"rv:1", " 10.0.0.1:5", "10.0.0.1:5 ", "::1"})
                    .empty());
    // A skipped text between two equal addresses leaves them neighbours.
    EXPECT_EQ(parsed({"10.0.0.1:1", "junk", "10.0.0.1:1"}, {}), (Texts{"10.0.0.1:1"}));
}

// What either side of an offer dials, for an endpoint bound like the
// device's (IPv4) or like a relay endpoint (IPv6).
std::vector<std::string> dialled(std::initializer_list<const char*> lan,
                                 std::initializer_list<const char*> reflexive, const char* local = "0.0.0.0",
                                 std::size_t cap = 8) {
    protocol::PeerOffer offer;
    *offer.mutable_lan_addrs() = texts(lan);
    *offer.mutable_reflexive_addrs() = texts(reflexive);
    std::vector<std::string> out;
    // Of the local endpoint only the address varies between cases, as its family decides what can
    // be dialled. The default cap of 8 is above the longest expected list, so it cuts none of the
    // table's results.
    for (const auto& a : offer_candidates(offer, {asio::ip::make_address(local), 4433}, cap)) {
        std::string t = a.address().is_v6() ? "[" + a.address().to_string() + "]" : a.address().to_string();
        out.push_back(t + ":" + std::to_string(a.port()));
    }
    return out;
}

TEST(PunchTime, AnOfferIsDialledAtItsReflexiveAddressFirstThenItsLanAddressesEachOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> got, want;
    };
    // The case of unusable addresses runs with an IPv6 endpoint on purpose: under an IPv4 one,
    // [::] and [ff02::1] would drop out for their family alone. A mapped address is turned into
    // IPv4 before repeats are looked for, which is why it and its plain form make one dial.
    const Case cases[] = {
        {"reflexive first",
         dialled({"192.168.1.2:5", "10.0.0.2:5"}, {"203.0.113.7:40000"}),
         {"203.0.113.7:40000", "192.168.1.2:5", "10.0.0.2:5"}},
        {"A, B, A is two dials",
         dialled({"10.0.0.1:1", "10.0.0.2:1", "10.0.0.1:1"}, {}),
         {"10.0.0.1:1", "10.0.0.2:1"}},
        {"a LAN address equal to the reflexive one",
         dialled({"203.0.113.7:1", "10.0.0.2:1"}, {"203.0.113.7:1"}),
         {"203.0.113.7:1", "10.0.0.2:1"}},
        {"nobody or everybody is no peer",
         dialled({"0.0.0.0:5", "224.0.0.251:5353", "239.1.2.3:5", "255.255.255.255:5", "10.0.0.1:0",
                  "10.0.0.1:5"},
                 {"[::]:5", "[ff02::1]:5"}, "::"),
         {"10.0.0.1:5"}},
        {"an IPv4 endpoint dials no IPv6 address",
         dialled({"[2001:db8::1]:7", "10.0.0.1:7", "[fe80::1%1]:7"}, {"[2001:db8::2]:7"}),
         {"10.0.0.1:7"}},
        {"an IPv4 endpoint dials a mapped address as IPv4, once",
         dialled({"[::ffff:10.0.0.1]:7", "10.0.0.1:7"}, {}),
         {"10.0.0.1:7"}},
        {"an IPv6 endpoint dials both families",
         dialled({"10.0.0.1:7"}, {"[2001:db8::1]:7"}, "::"),
         {"[2001:db8::1]:7", "10.0.0.1:7"}},
        {"loopback stays dialable", dialled({"127.0.0.1:9"}, {}), {"127.0.0.1:9"}},
        {"nothing usable", dialled({"host.example:5", "junk"}, {""}), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(PunchTime, AnOfferOfManyAddressesGivesOnlyTheCapOfThemReflexiveOnesFirst) {
    protocol::PeerOffer offer;
    offer.add_reflexive_addrs("203.0.113.7:40000");
    for (int i = 0; i < 20'000; ++i)
        offer.add_lan_addrs("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                            std::to_string(i % 256) + ":5");
    const auto got = offer_candidates(offer, {asio::ip::make_address("0.0.0.0"), 4433}, 8);
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[0], asio::ip::udp::endpoint(asio::ip::make_address("203.0.113.7"), 40000));
    EXPECT_EQ(got[1], asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.0"), 5));
    // The reflexive address holds place 0, so place n holds the LAN address of i = n - 1.
    EXPECT_EQ(got[7], asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.6"), 5));
    // A flood of one address repeated makes one dial.
    protocol::PeerOffer same;
    for (int i = 0; i < 20'000; ++i) same.add_lan_addrs("10.0.0.1:5");
    EXPECT_EQ(offer_candidates(same, {asio::ip::make_address("0.0.0.0"), 4433}, 8).size(), 1u);
    // A cap of 0 yields nothing, not even the reflexive address.
    EXPECT_TRUE(offer_candidates(offer, {asio::ip::make_address("0.0.0.0"), 4433}, 0).empty());
}

}  // namespace
}  // namespace kestavon::core
