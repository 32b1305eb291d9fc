// The incoming handshakes under way: per-host caps and which one is the
// oldest, as the engine reports starts and ends in any order.

#include "net/quic/engine/handshake_table.h"

#include <gtest/gtest.h>

namespace kestavon::net::quic {
namespace {

TEST(HandshakeTable, CapsEachHostAndNamesTheOldestStillUnderWay) {
    HandshakeTable table(2);
    const auto a = Address::v4({192, 0, 2, 1}, 1).host();
    const auto b = Address::v4({198, 51, 100, 1}, 1).host();
    EXPECT_EQ(table.oldest(), 0u);
    table.started(1, a);
    table.started(2, b);
    table.started(3, a);
    table.started(3, a);  // a repeat counts once
    EXPECT_TRUE(table.address_full(a));
    EXPECT_FALSE(table.address_full(b));
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.oldest(), 1u);

    table.settled(1);
    table.settled(1);  // repeats and strangers change nothing
    table.settled(4);
    EXPECT_FALSE(table.address_full(a));
    EXPECT_EQ(table.oldest(), 2u);
    table.started(4, a);
    EXPECT_TRUE(table.address_full(a));
    table.settled(3);  // out of order
    EXPECT_EQ(table.oldest(), 2u);
    table.settled(2);
    EXPECT_EQ(table.oldest(), 4u);
    table.settled(4);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.oldest(), 0u);
    EXPECT_FALSE(table.address_full(a));
}

TEST(HostKey, OnePerHostWhateverThePortAndNoneAcrossFamilies) {
    EXPECT_EQ(Address::v4({192, 0, 2, 1}, 1).host(), Address::v4({192, 0, 2, 1}, 2).host());
    EXPECT_NE(Address::v4({192, 0, 2, 1}, 1).host(), Address::v4({192, 0, 2, 2}, 1).host());
    EXPECT_NE(Address::v4({192, 0, 2, 1}, 1), Address::v4({192, 0, 2, 1}, 2));
    EXPECT_EQ(Address::v4({192, 0, 2, 1}, 4433).text(), "192.0.2.1:4433");
    EXPECT_EQ(Address().text(), "?");
    EXPECT_EQ(Address(), Address());
}

}  // namespace
}  // namespace kestavon::net::quic
