// The configured rendezvous address: what is accepted as written, and a
// client that resolves its host name only when it dials.

#include "net/connect/rendezvous_address.h"

#include <gtest/gtest.h>

#include "protocol/constants.h"
#include "support/net/rendezvous_fixture.h"

namespace kestavon::net {
namespace {

// Each row gives the input, the text kept and the parts read from it. Blanks around the address
// go: "  [2001:db8::1]:9 \t" is kept as "[2001:db8::1]:9", while host() also drops the brackets.
// Ports 1 and 65535 are the ends of the range.
TEST(RendezvousAddress, AcceptsLiteralsAndHostNamesWithAPort) {
    struct Case {
        const char* text;
        const char* kept;  // text() afterwards
        bool literal;
        const char* host;
        unsigned port;
    };
    const Case cases[] = {
        {"192.0.2.7:21116", "192.0.2.7:21116", true, "192.0.2.7", 21116},
        {"  [2001:db8::1]:9 \t", "[2001:db8::1]:9", true, "2001:db8::1", 9},
        {"rv.example.org:21116", "rv.example.org:21116", false, "rv.example.org", 21116},
        {" localhost:1\n", "localhost:1", false, "localhost", 1},
        {"rendezvous_intern:65535", "rendezvous_intern:65535", false, "rendezvous_intern", 65535},
    };
    for (const auto& c : cases) {
        auto a = RendezvousAddress::parse(c.text);
        ASSERT_TRUE(a) << c.text << ": " << a.error();
        EXPECT_EQ(a->text(), c.kept);
        // Only a numeric address has a literal(). A name, even localhost, is accepted without one,
        // so parsing needs no lookup.
        EXPECT_EQ(a->literal().has_value(), c.literal) << c.text;
        EXPECT_EQ(a->host(), c.host);
        EXPECT_EQ(a->port(), c.port);
    }
}

// An IPv6 address without brackets is refused because its port can't be told apart:
// "2001:db8::1:5" could end in group 5 or in port 5. Brackets around a name are refused too.
TEST(RendezvousAddress, RefusesWhatCanNeverBeDialled) {
    const char* cases[] = {
        "",
        "   ",
        "rv.example.org",
        "rv.example.org:",
        "rv.example.org:0",
        ":21116",
        "rv:65536",
        "rv:-1",
        "rv:12x",
        "rv example:1",
        "::1:21116",
        "2001:db8::1:5",
        "[rv.example]:1",
        "192.0.2.7:0",
        "rv/x:1",
        ".rv:1",
        "-rv:1",
        "rv.example.org:+1",
        "http://rv:1",
    };
    for (const char* text : cases) {
        auto a = RendezvousAddress::parse(text);
        ASSERT_FALSE(a) << text;
        EXPECT_NE(a.error().find("ungültig (erwartet Host:Port)"), std::string::npos) << a.error();
    }
    // The message quotes the input without its outer blanks, so "  rv  " appears as „rv“.
    EXPECT_EQ(RendezvousAddress::parse("  rv  ").error(),
              "Rendezvous-Adresse „rv“ ungültig (erwartet Host:Port)");
}

// Two hex digits make a byte: 64 digits are 32 bytes, 62 are 31 and 66 are 33. Outer blanks and
// upper case are accepted.
TEST(RendezvousAddress, ServerKeyIsExactly32BytesOfHex) {
    const std::string k64(64, 'a');
    EXPECT_TRUE(parse_server_key(k64));
    EXPECT_TRUE(parse_server_key(" " + std::string(64, 'F') + " "));
    EXPECT_FALSE(parse_server_key(std::string(62, 'a')));
    EXPECT_FALSE(parse_server_key(std::string(66, 'a')));
    EXPECT_FALSE(parse_server_key(std::string(63, 'a') + "g"));
    EXPECT_FALSE(parse_server_key(""));
}

using ResolvingClient = testsupport::RendezvousFixture;

TEST_F(ResolvingClient, ResolvesTheHostNameWhenItDials) {
    auto dev = device();
    auto address = RendezvousAddress::parse("localhost:" + std::to_string(server->address().port()));
    ASSERT_TRUE(address);
    // Replaces the client from device() but keeps its endpoint, so only the way the server is
    // named differs.
    dev.client = std::make_shared<RendezvousClient>(*address, dev.endpoint, server->public_key(), timings);
    auto r = register_device(dev);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(server->connections_accepted(), 1u);
}

TEST_F(ResolvingClient, AnUnresolvableNameFailsEachDialAndNeverTheConstruction) {
    auto dev = device();
    auto address = RendezvousAddress::parse("nohost.invalid:21116");
    ASSERT_TRUE(address);
    dev.client = std::make_shared<RendezvousClient>(*address, dev.endpoint, server->public_key(), timings);
    // The second round shows that a failed lookup leaves the client usable and is reported again
    // in the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = register_device(dev);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(NetError::Kind::Rendezvous));
        EXPECT_EQ(r.error().server_code(), std::nullopt);
        // rfind with position 0 matches only at the start, which leaves open what follows the
        // fixed text.
        EXPECT_EQ(r.error().message().rfind("Rendezvous: Adresse „nohost.invalid:21116“ nicht auflösbar", 0),
                  0u)
            << r.error().message();
    }
    EXPECT_EQ(server->connections_accepted(), 0u);
}

}  // namespace
}  // namespace kestavon::net
