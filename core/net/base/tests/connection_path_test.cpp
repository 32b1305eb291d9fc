/*
 * Pins two lookups: classify_address, which sorts an IP address into the numeric kinds Lan and
 * Direct, and connection_path_of, which turns such a number into a ConnectionPath. Both are called
 * with plain values and share no state, so the tests can run in any order.
 */
#include "net/base/connection_path.h"

#include <gtest/gtest.h>

namespace kestavon::net {
namespace {

TEST(ConnectionPath, ClassifiesPeerAddresses) {
    struct Case {
        const char* address;
        std::int32_t kind;
    };
    const Case cases[] = {
        {"192.168.1.20", path_kind::Lan},
        {"10.1.2.3", path_kind::Lan},
        {"127.0.0.1", path_kind::Lan},
        {"169.254.10.1", path_kind::Lan},
        {"172.16.0.1", path_kind::Lan},
        {"172.31.255.254", path_kind::Lan},
        {"172.32.0.1", path_kind::Direct},
        {"172.15.255.255", path_kind::Direct},
        {"100.64.1.1", path_kind::Direct},
        {"8.8.8.8", path_kind::Direct},
        {"0.0.0.0", path_kind::Direct},
        {"224.0.0.251", path_kind::Direct},
        {"255.255.255.255", path_kind::Direct},
        {"169.253.1.1", path_kind::Direct},
        {"::1", path_kind::Lan},
        {"fc00::1", path_kind::Lan},
        {"fd12:3456::1", path_kind::Lan},
        {"fe80::1", path_kind::Lan},
        {"febf::1", path_kind::Lan},
        {"fec0::1", path_kind::Direct},
        {"2001:db8::1", path_kind::Direct},
        {"::", path_kind::Direct},
        {"ff02::1", path_kind::Direct},
        {"::ffff:10.0.0.5", path_kind::Lan},
        {"::ffff:192.168.0.1", path_kind::Lan},
        {"::ffff:8.8.8.8", path_kind::Direct},
        {"::10.0.0.5", path_kind::Direct},  // IPv4-compatible, not mapped
    };
    // make_address throws on text it cannot parse, so a mistyped row fails the test instead of
    // being classified.
    for (const auto& c : cases)
        EXPECT_EQ(classify_address(asio::ip::make_address(c.address)), c.kind) << c.address;
}

TEST(ConnectionPath, NamesAndKindMapping) {
    EXPECT_EQ(to_string(ConnectionPath::Lan), "lan");
    EXPECT_EQ(to_string(ConnectionPath::Direct), "direct");
    EXPECT_EQ(to_string(ConnectionPath::P2p), "p2p");
    EXPECT_EQ(to_string(ConnectionPath::Relay), "relay");
    EXPECT_EQ(connection_path_of(path_kind::Unspecified), ConnectionPath::Direct);
    EXPECT_EQ(connection_path_of(path_kind::Lan), ConnectionPath::Lan);
    EXPECT_EQ(connection_path_of(path_kind::Relay), ConnectionPath::Relay);
    // A number without a path of its own falls back to Direct, as Unspecified does above.
    EXPECT_EQ(connection_path_of(-3), ConnectionPath::Direct);
}

}  // namespace
}  // namespace kestavon::net
