// The incoming handshakes under way: per-host caps, who gives way for a
// newcomer, as the engine reports starts and ends in any order.

#include "net/quic/engine/handshake_table.h"

#include <gtest/gtest.h>

namespace kestavon::net::quic {
namespace {

TEST(HandshakeTable, ANewcomerAtItsHostsCapTakesThePlaceOfThatHostsOldest) {
    HandshakeTable table(2);
    const auto a = Address::v4({192, 0, 2, 1}, 1).host();
    const auto b = Address::v4({198, 51, 100, 1}, 1).host();
    EXPECT_EQ(table.crowded_oldest(), 0u);
    EXPECT_EQ(table.started(1, a).gone, 0u);
    EXPECT_EQ(table.started(2, b).gone, 0u);
    EXPECT_FALSE(table.needs_proof(a));
    EXPECT_EQ(table.started(3, Address::v4({192, 0, 2, 1}, 2).host()).gone, 0u);  // another port, same host
    EXPECT_EQ(table.started(3, a).gone, 0u);                                      // a repeat counts once
    EXPECT_EQ(table.size(), 3u);
    // Full: an Initial without a token proves its address first ...
    EXPECT_TRUE(table.needs_proof(a));
    EXPECT_FALSE(table.needs_proof(b));
    // ... and one that has takes the place of the host's oldest.
    const auto started = table.started(4, a);
    EXPECT_EQ(started.gone, 1u);
    EXPECT_TRUE(started.first);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.oldest_of(a), 3u);
    EXPECT_EQ(table.oldest_of(b), 2u);
    const auto again = table.started(5, a);
    EXPECT_EQ(again.gone, 3u);
    EXPECT_FALSE(again.first) << "noted once while the host stays full";
    // The one that gave way ends later; the table has let it go already.
    table.settled(1);
    table.settled(3);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_TRUE(table.address_full(a));
}

TEST(HandshakeTable, TheHostHoldingTheMostMakesRoomWhenEveryPlaceIsTaken) {
    HandshakeTable table(8);
    const auto lone = Address::v4({198, 51, 100, 1}, 1).host();
    const auto crowd = Address::v4({203, 0, 113, 9}, 1).host();
    table.started(1, lone);
    table.started(2, crowd);
    table.started(3, crowd);
    // The lone host came first, but the crowd gives way.
    EXPECT_EQ(table.crowded_oldest(), 2u);
    table.settled(2);
    table.settled(2);  // repeats and strangers change nothing
    table.settled(9);
    EXPECT_EQ(table.size(), 2u);
    // One each: the oldest of all.
    EXPECT_EQ(table.crowded_oldest(), 1u);
    table.settled(1);
    table.settled(3);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.crowded_oldest(), 0u);
    EXPECT_FALSE(table.address_full(crowd));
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
