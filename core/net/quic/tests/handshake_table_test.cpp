// The incoming handshakes under way: per-address caps, who gives way for a
// newcomer, as the endpoint reports starts and ends in any order.

#include "net/quic/detail/handshake_table.h"

#include <gtest/gtest.h>

namespace kestavon::net::quic {
namespace {

TEST(HandshakeTable, ANewcomerAtItsAddressesCapTakesThePlaceOfThatAddressesOldest) {
    HandshakeTable table(2);
    const auto a = asio::ip::make_address("192.0.2.1");
    const auto b = asio::ip::make_address("2001:db8::1");
    int c1, c2, c3, c4, c5;
    EXPECT_EQ(table.crowded_oldest(), nullptr);
    EXPECT_EQ(table.started(&c1, a).gone, nullptr);
    EXPECT_EQ(table.started(&c2, b).gone, nullptr);
    EXPECT_FALSE(table.needs_proof(a));
    EXPECT_EQ(table.started(&c3, a).gone, nullptr);
    EXPECT_EQ(table.started(&c3, a).gone, nullptr);  // a repeat counts once
    EXPECT_EQ(table.size(), 3u);
    // Full: an Initial without a token proves its address first ...
    EXPECT_TRUE(table.needs_proof(a));
    EXPECT_FALSE(table.needs_proof(b));
    // ... and one that has takes the place of the address's oldest.
    const auto started = table.started(&c4, a);
    EXPECT_EQ(started.gone, &c1);
    EXPECT_TRUE(started.first);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.oldest_of(a), &c3);
    EXPECT_EQ(table.oldest_of(b), &c2);
    const auto again = table.started(&c5, a);
    EXPECT_EQ(again.gone, &c3);
    EXPECT_FALSE(again.first) << "logged once while the address stays full";
    // The one that gave way ends later; the table has let it go already.
    table.settled(&c1);
    table.settled(&c3);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_TRUE(table.address_full(a));
}

TEST(HandshakeTable, TheAddressHoldingTheMostMakesRoomWhenEveryPlaceIsTaken) {
    HandshakeTable table(8);
    const auto lone = asio::ip::make_address("198.51.100.1");
    const auto crowd = asio::ip::make_address("203.0.113.9");
    int first, c1, c2, c3;
    table.started(&first, lone);
    table.started(&c1, crowd);
    table.started(&c2, crowd);
    // The lone address came first, but the crowd gives way.
    EXPECT_EQ(table.crowded_oldest(), &c1);
    table.settled(&c1);
    table.settled(&c1);  // repeats and strangers change nothing
    table.settled(&c3);
    EXPECT_EQ(table.size(), 2u);
    // One each: the oldest of all.
    EXPECT_EQ(table.crowded_oldest(), &first);
    table.settled(&first);
    table.settled(&c2);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.crowded_oldest(), nullptr);
    EXPECT_FALSE(table.address_full(crowd));
}

}  // namespace
}  // namespace kestavon::net::quic
