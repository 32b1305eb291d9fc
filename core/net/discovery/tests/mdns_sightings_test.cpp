/*
 * Checks how sightings of one service over several network paths are merged into a single stream
 * of events. A service enters with `found`, gets its content from `resolved` and the address
 * calls, and leaves path by path through `lost` or at once through `forget_all`. The calls return
 * an event when the merged picture changes and nothing when they repeat what is known. They run
 * directly on the test thread, so the order of calls in a test is the order of sightings.
 */
#include "net/discovery/mdns_sightings.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestavon::net {
namespace {

using asio::ip::make_address;

const std::string kName = "a0a1a2a3a4a5a6a7._kestavon._udp.local.";
// `kEth4` and `kEth6` differ only in the second value, `kEth4` and `kWifi4` only in the first, so
// a difference in either one makes a separate path.
const MdnsPath kEth4{2, 0};
const MdnsPath kEth6{2, 1};
const MdnsPath kWifi4{3, 0};

// Null for no event as well as for an event of another kind, so one assertion covers both. The
// pointer leads into the optional, which must therefore outlive it.
const MdnsResolved* resolved(const std::optional<MdnsEvent>& e) {
    return e ? std::get_if<MdnsResolved>(&*e) : nullptr;
}

TEST(MdnsSightings, OneDeviceOverSeveralPathsIsReportedOnceWithEveryAddress) {
    MdnsSightings s("_kestavon._udp.local.");
    auto first = s.found(kName, kEth4);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<MdnsProgress>(*first).kind, MdnsProgress::Kind::ServiceFound);
    EXPECT_FALSE(s.found(kName, kEth6));  // the same service once more
    EXPECT_FALSE(s.found(kName, kWifi4));

    auto r = s.resolved(kName, kEth4, 4000, {"v=1"}, make_address("192.168.1.5"));
    ASSERT_TRUE(resolved(r));
    EXPECT_EQ(resolved(r)->addresses, (std::vector<asio::ip::address>{make_address("192.168.1.5")}));

    // The same record through another path adds nothing new: no event.
    EXPECT_FALSE(s.resolved(kName, kEth6, 4000, {"v=1"}, make_address("192.168.1.5")));
    // Repeating the address on its own path is as silent as seeing it through another one.
    EXPECT_FALSE(s.address_added(kName, kEth4, make_address("192.168.1.5")));

    auto more = s.address_added(kName, kEth6, make_address("fe80::1"));
    ASSERT_TRUE(resolved(more));
    auto wifi = s.resolved(kName, kWifi4, 4000, {"v=1"}, make_address("10.0.0.7"));
    ASSERT_TRUE(resolved(wifi));
    EXPECT_EQ(resolved(wifi)->addresses,
              (std::vector<asio::ip::address>{make_address("192.168.1.5"), make_address("fe80::1"),
                                              make_address("10.0.0.7")}));
    EXPECT_EQ(resolved(wifi)->full_name, kName);
    EXPECT_EQ(resolved(wifi)->port, 4000);
}

TEST(MdnsSightings, LosingOnePathKeepsTheDeviceLosingTheLastRemovesIt) {
    MdnsSightings s("_kestavon._udp.local.");
    s.found(kName, kEth4);
    s.found(kName, kWifi4);
    s.resolved(kName, kEth4, 4000, {"v=1"}, make_address("192.168.1.5"));
    s.resolved(kName, kWifi4, 4000, {"v=1"}, make_address("10.0.0.7"));

    // The lost path takes its address with it, so the device is reported again with what the other
    // path still contributes.
    auto after_eth = s.lost(kName, kEth4);
    ASSERT_TRUE(resolved(after_eth));
    EXPECT_EQ(resolved(after_eth)->addresses, (std::vector<asio::ip::address>{make_address("10.0.0.7")}));

    // No path is left, so this is a removal. Its service type is the one given to the constructor.
    auto gone = s.lost(kName, kWifi4);
    ASSERT_TRUE(gone);
    const auto& removed = std::get<MdnsRemoved>(*gone);
    EXPECT_EQ(removed.full_name, kName);
    EXPECT_EQ(removed.service_type, "_kestavon._udp.local.");
    EXPECT_FALSE(s.lost(kName, kWifi4));  // already gone
}

TEST(MdnsSightings, LatestResolutionCarriesTxtAndPort) {
    MdnsSightings s("_kestavon._udp.local.");
    s.found(kName, kEth4);
    s.found(kName, kWifi4);
    // Without an address a resolution still counts: port and TXT entries alone are worth an event.
    s.resolved(kName, kEth4, 4000, {"id="}, std::nullopt);
    // The newer resolution wins even though it comes through another path: port 4001 replaces
    // 4000, and the TXT list is replaced whole, leaving one entry.
    auto updated = s.resolved(kName, kWifi4, 4001, {"id=123456782"}, std::nullopt);
    ASSERT_TRUE(resolved(updated));
    EXPECT_EQ(resolved(updated)->txt, (std::vector<std::string>{"id=123456782"}));
    EXPECT_EQ(resolved(updated)->port, 4001);
    EXPECT_TRUE(resolved(updated)->addresses.empty());
}

TEST(MdnsSightings, AddressRecordGoingAwayIsReported) {
    MdnsSightings s("_kestavon._udp.local.");
    s.found(kName, kEth4);
    s.resolved(kName, kEth4, 4000, {"v=1"}, make_address("192.168.1.5"));
    s.address_added(kName, kEth4, make_address("192.168.1.6"));
    // Losing one of two addresses does not remove the device; the event is a full record with the
    // remaining 192.168.1.6.
    auto after = s.address_removed(kName, kEth4, make_address("192.168.1.5"));
    ASSERT_TRUE(resolved(after));
    EXPECT_EQ(resolved(after)->addresses, (std::vector<asio::ip::address>{make_address("192.168.1.6")}));
}

TEST(MdnsSightings, NeverResolvedServiceLeavesSilently) {
    MdnsSightings s("_kestavon._udp.local.");
    s.found(kName, kEth4);
    // An address alone is not reported before port and TXT entries are known. As no resolved
    // record went out, the loss below needs no removal event.
    EXPECT_FALSE(s.address_added(kName, kEth4, make_address("192.168.1.5")));
    EXPECT_FALSE(s.lost(kName, kEth4));
    // A resolver answer that arrives after the loss is dropped.
    EXPECT_FALSE(s.resolved(kName, kEth4, 4000, {"v=1"}, std::nullopt));
}

// The daemon went away: every reported service is removed once, one never
// resolved silently; afterwards the same service counts as new again.
TEST(MdnsSightings, ForgettingAllRemovesWhatWasReportedAndStartsAfresh) {
    // Three services cover the cases: `kName` resolved on two paths but removed once, `other`
    // resolved on one, and `silent` found but never resolved, hence missing from the result.
    const std::string other = "b0b1b2b3b4b5b6b7._kestavon._udp.local.";
    const std::string silent = "c0c1c2c3c4c5c6c7._kestavon._udp.local.";
    MdnsSightings s("_kestavon._udp.local.");
    s.found(kName, kEth4);
    s.found(kName, kWifi4);
    s.resolved(kName, kEth4, 4000, {"v=1"}, make_address("192.168.1.5"));
    s.found(other, kEth4);
    s.resolved(other, kEth4, 4001, {"v=1"}, make_address("192.168.1.6"));
    s.found(silent, kEth4);

    std::vector<std::string> removed;
    for (const auto& e : s.forget_all()) removed.push_back(std::get<MdnsRemoved>(e).full_name);
    // Sorted so that the test does not depend on the order in which services are forgotten.
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{kName, other}));
    EXPECT_TRUE(s.forget_all().empty());
    EXPECT_FALSE(s.lost(kName, kWifi4)) << "a path of the forgotten daemon still counted";

    auto again = s.found(kName, kEth4);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::get<MdnsProgress>(*again).kind, MdnsProgress::Kind::ServiceFound);
    // Identical to the record before the restart; anything remembered from then would make it look
    // like a repeat and suppress the event.
    auto r = s.resolved(kName, kEth4, 4000, {"v=1"}, make_address("192.168.1.5"));
    ASSERT_TRUE(resolved(r)) << "the same record after the restart must be reported again";
    EXPECT_EQ(resolved(r)->addresses, (std::vector<asio::ip::address>{make_address("192.168.1.5")}));
}

}  // namespace
}  // namespace kestavon::net
