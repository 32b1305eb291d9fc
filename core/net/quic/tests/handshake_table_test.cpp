// The incoming handshakes under way: per-address caps and which one is the
// oldest, as the endpoint reports starts and ends in any order.

#include "net/quic/detail/handshake_table.h"

#include <gtest/gtest.h>

namespace kestavon::net::quic {
namespace {

TEST(HandshakeTable, CapsEachAddressAndNamesTheOldestStillUnderWay) {
    HandshakeTable table(2);
    const auto a = asio::ip::make_address("192.0.2.1");
    const auto b = asio::ip::make_address("2001:db8::1");
    int c1, c2, c3, c4;
    EXPECT_EQ(table.oldest(), nullptr);
    table.started(&c1, a);
    table.started(&c2, b);
    table.started(&c3, a);
    table.started(&c3, a);  // a repeat counts once
    EXPECT_TRUE(table.address_full(a));
    EXPECT_FALSE(table.address_full(b));
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.oldest(), &c1);

    table.settled(&c1);
    table.settled(&c1);  // repeats and strangers change nothing
    table.settled(&c4);
    EXPECT_FALSE(table.address_full(a));
    EXPECT_EQ(table.oldest(), &c2);
    table.started(&c4, a);
    EXPECT_TRUE(table.address_full(a));
    table.settled(&c3);  // out of order
    EXPECT_EQ(table.oldest(), &c2);
    table.settled(&c2);
    EXPECT_EQ(table.oldest(), &c4);
    table.settled(&c4);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.oldest(), nullptr);
    EXPECT_FALSE(table.address_full(a));
}

}  // namespace
}  // namespace kestavon::net::quic
