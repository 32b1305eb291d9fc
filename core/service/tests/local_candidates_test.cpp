// Which interface addresses the announcement carries, and in which form.

#include "service/local_candidates.h"

#include <gtest/gtest.h>

namespace kestavon::core {
namespace {

// make_address throws on text it cannot parse, so a mistyped address fails the test instead of
// silently shortening the list.
std::vector<asio::ip::address> addrs(std::initializer_list<const char*> texts) {
    std::vector<asio::ip::address> out;
    for (const char* t : texts) out.push_back(asio::ip::make_address(t));
    return out;
}

// Runs both steps in turn: local_candidates picks the addresses that fit the socket's family and
// gives them the port, then announced_lan_addrs turns the endpoints into text. The order of the
// result counts, since callers compare whole vectors.
std::vector<std::string> announced(std::initializer_list<const char*> texts, std::uint16_t port,
                                   asio::ip::udp family) {
    return announced_lan_addrs(local_candidates(addrs(texts), port, family));
}

using Texts = std::vector<std::string>;

TEST(LocalCandidates, LeavesOutWhatNoPeerCanDialAndKeepsTheRest) {
    const auto all = {"127.0.0.1",    "127.5.6.7", "169.254.10.1", "0.0.0.0",
                      "192.168.1.10", "10.0.0.5",  "100.64.0.1",   "8.8.8.8",
                      "::1",          "::",        "fe80::1",      "febf::2",
                      "fec0::3",      "fd00::4",   "2001:db8::5",  "::ffff:10.0.0.9"};
    // An IPv4 socket answers only at IPv4 addresses.
    EXPECT_EQ(announced(all, 50000, asio::ip::udp::v4()),
              (Texts{"192.168.1.10:50000", "10.0.0.5:50000", "100.64.0.1:50000", "8.8.8.8:50000"}));
    // An IPv6 socket: ::1, :: and fe80::/10 (febf:: included) are left out.
    EXPECT_EQ(
        announced(all, 50000, asio::ip::udp::v6()),
        (Texts{"[fec0::3]:50000", "[fd00::4]:50000", "[2001:db8::5]:50000", "[::ffff:10.0.0.9]:50000"}));
}

TEST(LocalCandidates, OnlyNeighbouringDuplicatesGo) {
    EXPECT_EQ(announced({"192.168.1.10", "10.0.0.5", "192.168.1.10"}, 1, asio::ip::udp::v4()),
              (Texts{"192.168.1.10:1", "10.0.0.5:1", "192.168.1.10:1"}));
    EXPECT_EQ(announced({"10.0.0.5", "10.0.0.5", "10.0.0.6"}, 1, asio::ip::udp::v4()),
              (Texts{"10.0.0.5:1", "10.0.0.6:1"}));
    // Sorting IPv4 first makes two addresses neighbours that were not.
    std::vector<asio::ip::udp::endpoint> mixed = {
        {asio::ip::make_address("10.0.0.5"), 7},
        {asio::ip::make_address("2001:db8::5"), 7},
        {asio::ip::make_address("10.0.0.5"), 7},
    };
    EXPECT_EQ(announced_lan_addrs(mixed), (Texts{"10.0.0.5:7", "[2001:db8::5]:7"}));
}

TEST(LocalCandidates, IPv6TextIsTheCompressedFormOfRfc5952) {
    struct Case {
        const char* address;
        const char* text;
    };
    const Case cases[] = {
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "[2001:db8::1]:9"},
        {"2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]:9"},  // one zero field is not shortened
        {"2001:db8:0:0:1:0:0:1", "[2001:db8::1:0:0:1]:9"},     // the first of two equal runs
        {"2001:0:0:1:0:0:0:1", "[2001:0:0:1::1]:9"},           // the longest run
        {"fd00:ABCD::", "[fd00:abcd::]:9"},
    };
    for (const auto& c : cases) {
        // The endpoint is built directly, past the filtering in local_candidates, so only the text
        // form is under test.
        const std::vector<asio::ip::udp::endpoint> one = {{asio::ip::make_address(c.address), 9}};
        EXPECT_EQ(announced_lan_addrs(one), (Texts{c.text})) << c.address;
    }
}

TEST(LocalCandidates, ScopeIsDroppedAndThePortGiven) {
    // A unique local address passes the filter; an fe80:: one would be left out before its scope
    // could be checked.
    auto scoped = asio::ip::make_address_v6("fd00::7");
    scoped.scope_id(3);
    const auto got = local_candidates({scoped}, 0, asio::ip::udp::v6());
    // Stops here on an empty result, as got[0] below would then be out of bounds.
    ASSERT_EQ(got.size(), 1u);
    // A scope ID names an interface of this host only and means nothing to a peer.
    EXPECT_EQ(got[0].address().to_v6().scope_id(), 0u);
    // Port 0 is handed through like any other, not rejected.
    EXPECT_EQ(got[0].port(), 0);
    EXPECT_TRUE(local_candidates({}, 5, asio::ip::udp::v4()).empty());
}

}  // namespace
}  // namespace kestavon::core
