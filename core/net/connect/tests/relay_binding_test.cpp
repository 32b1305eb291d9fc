// The bind exchange as a state machine, in virtual time.

#include <gtest/gtest.h>

#include "net/base/socket_addr_text.h"
#include "net/connect/relay_binding.h"
#include "net/connect/relay_datagram.h"
#include "support/general/hex.h"
#include "support/net/quic_test_bed.h"

namespace kestavon::net {
namespace {

using namespace std::chrono_literals;
using Clock = RelayBindExchange::Clock;
using testsupport::hex;

// Steps RelayBindExchange by hand, without a socket or a real clock: the tests pass in time points
// and datagrams and judge the action that comes back. A Send action has to be followed by on_sent,
// which yields the Wait whose deadline is then either handed to on_silence or undercut by
// on_datagram. The fixture holds one exchange per test, so request counts start from zero. Two
// table tests follow that need no exchange: which sender counts as the relay, and which texts
// parse as a socket address.
const asio::ip::udp::endpoint kRelay{asio::ip::make_address("192.0.2.7"), 4000};
// The four magic bytes, then 08 01: field 1 as a varint with value 1, which is an acceptance.
const std::vector<std::uint8_t> kOk = hex("00 4b 56 52 08 01");
const std::vector<std::uint8_t> kJunk = hex("de ad");

bool is_send(const RelayBindExchange::Action& a) {
    return std::holds_alternative<RelayBindExchange::Send>(a);
}
// The result points into the action passed in. With a temporary argument it may be used within the
// same expression, but not stored.
const NetError* failure(const RelayBindExchange::Action& a) {
    auto* f = std::get_if<RelayBindExchange::Failed>(&a);
    return f ? &f->error : nullptr;
}

class BindExchange : public ::testing::Test {
protected:
    // One second per wait, three requests if the relay stays silent, ten requests at the very most
    // and ten seconds overall. Declared before `ex`, whose initializer reads it.
    RelayBindLimits limits{1s, 3, 10, 10s};
    RelayBindExchange ex{limits, kRelay};
    Clock::time_point t0 = Clock::time_point() + 1h;

    // Sends the request at `now` and returns the wait that follows.
    Clock::time_point send_at(Clock::time_point now) {
        // Throws if on_sent returns anything but a Wait, so a wrong action ends the test here.
        auto w = ex.on_sent(now);
        return std::get<RelayBindExchange::Wait>(w).until;
    }
    RelayBindExchange::Action datagram(Clock::time_point now, const std::vector<std::uint8_t>& d,
                                       asio::ip::udp::endpoint from = kRelay) {
        // Passes the size of `d` as the real length, so nothing counts as cut off. A truncated
        // datagram needs a direct call of on_datagram.
        return ex.on_datagram(now, from, d, d.size());
    }
};

TEST_F(BindExchange, SilentRelayGetsThreeRequestsOneSecondApart) {
    ASSERT_TRUE(is_send(ex.start(t0)));
    auto now = t0;
    for (int i = 1; i <= 3; ++i) {
        const auto until = send_at(now);
        EXPECT_EQ(until, now + 1s);
        // The clock jumps exactly onto the deadline, where the wait already counts as over.
        // Requests go out at 0 s, 1 s and 2 s, and the silence at 3 s is the failure.
        now = until;
        auto next = ex.on_silence(now);
        if (i < 3) {
            EXPECT_TRUE(is_send(next)) << i;
        } else {
            ASSERT_TRUE(failure(next));
            EXPECT_EQ(failure(next)->message(), "Zeitüberschreitung: Relay antwortet nicht");
        }
    }
    EXPECT_EQ(ex.requests_sent(), 3u);
    EXPECT_EQ(now - t0, 3s);
}

TEST_F(BindExchange, EveryDatagramThatIsNoReplyCausesAnImmediateResend) {
    auto other_port = kRelay;
    other_port.port(4001);
    const asio::ip::udp::endpoint other_host{asio::ip::make_address("192.0.2.8"), 4000};
    // The lambdas reach `ex` through the fixture, so they act on whichever exchange it holds when
    // they are called.
    const std::pair<const char*, std::function<RelayBindExchange::Action(Clock::time_point)>> cases[] = {
        {"from the relay's host, another port", [&](auto now) { return datagram(now, kOk, other_port); }},
        {"from another host", [&](auto now) { return datagram(now, kOk, other_host); }},
        {"shorter than the magic", [&](auto now) { return datagram(now, hex("00 4b 56")); }},
        {"another magic", [&](auto now) { return datagram(now, hex("00 4b 56 53 08 01")); }},
        {"a body that does not decode", [&](auto now) { return datagram(now, hex("00 4b 56 52 08")); }},
        // A valid reply in the bytes kept, but the kernel cut the datagram
        // off: its real length says there was more.
        {"cut off by the kernel",
         [&](auto now) { return ex.on_datagram(now, kRelay, kOk, RELAY_REPLY_BUF + 1); }},
        {"longer than a reply may be",
         [&](auto now) {
             // Unlike the case above, the datagram is handed over whole and its length is
             // truthful; it is one byte over the buffer size.
             auto big = kOk;
             big.resize(RELAY_REPLY_BUF + 1, 0);
             return datagram(now, big);
         }},
    };
    for (const auto& [name, arrive] : cases) {
        // A new exchange per case keeps the resends of one case from using up the request limit of
        // the next.
        RelayBindExchange fresh{limits, kRelay};
        ex = fresh;
        ASSERT_TRUE(is_send(ex.start(t0)));
        send_at(t0);
        EXPECT_TRUE(is_send(arrive(t0 + 100ms))) << name;
        EXPECT_EQ(send_at(t0 + 100ms), t0 + 1100ms) << name << ": a new wait begins";
    }
}

// Requests leave at 0 s, 1 s and 2 s. The junk at 2.5 s brings a fourth, but the silence limit
// stays used up: the quiet wait until 3.5 s ends the exchange instead of sending a fifth.
TEST_F(BindExchange, StrayDatagramAfterTheThirdRequestSendsAFourth) {
    ex.start(t0);
    auto now = t0;
    for (int i = 0; i < 2; ++i) {
        now = send_at(now);
        ASSERT_TRUE(is_send(ex.on_silence(now)));
    }
    send_at(now);
    ASSERT_TRUE(is_send(datagram(now + 500ms, kJunk)));
    const auto until = send_at(now + 500ms);
    EXPECT_EQ(ex.requests_sent(), 4u);
    EXPECT_TRUE(failure(ex.on_silence(until)));
}

TEST_F(BindExchange, RepliesEndTheExchange) {
    ex.start(t0);
    send_at(t0);
    EXPECT_TRUE(std::holds_alternative<RelayBindExchange::Bound>(datagram(t0 + 10ms, kOk)));

    // The first exchange has ended with its acceptance, so the refusal needs one of its own.
    RelayBindExchange refused{limits, kRelay};
    refused.start(t0);
    refused.on_sent(t0);
    const auto reply = encode_bind_reply(false, "Token abgelaufen");
    auto a = refused.on_datagram(t0, kRelay, reply, reply.size());
    ASSERT_TRUE(failure(a));
    EXPECT_EQ(failure(a)->message(), "Relay hat die Anmeldung abgelehnt: Token abgelaufen");
}

// The second request leaves at 1 s and the reply comes at 1.3 s. Nothing in a reply names the
// request it answers, so it is valid in any wait.
TEST_F(BindExchange, ReplyToAnEarlierRequestIsTaken) {
    ex.start(t0);
    const auto first_wait = send_at(t0);
    ASSERT_TRUE(is_send(ex.on_silence(first_wait)));
    send_at(first_wait);
    // The answer to the first request arrives during the second wait.
    EXPECT_TRUE(std::holds_alternative<RelayBindExchange::Bound>(datagram(first_wait + 300ms, kOk)));
}

TEST_F(BindExchange, EndlessStrayDatagramsAreCappedByCount) {
    ex.start(t0);
    auto now = t0;
    // Starts as a Send just to enter the loop. The exchange itself has to end it: with ten
    // requests 10 ms apart that happens at 100 ms, long before the overall limit of 10 s, so the
    // count is what decides.
    RelayBindExchange::Action a = RelayBindExchange::Send{};
    while (is_send(a)) {
        send_at(now);
        now += 10ms;
        a = datagram(now, kJunk);
    }
    ASSERT_TRUE(failure(a));
    EXPECT_EQ(failure(a)->message(), "Zeitüberschreitung: Relay antwortet nicht");
    EXPECT_EQ(ex.requests_sent(), limits.max_requests);
}

TEST_F(BindExchange, EndlessStrayDatagramsAreCappedByTime) {
    RelayBindLimits slow = limits;
    // Lifts the count limit out of reach, so that time is what ends the exchange.
    slow.max_requests = 1000;
    RelayBindExchange capped{slow, kRelay};
    capped.start(t0);
    auto now = t0;
    RelayBindExchange::Action a = RelayBindExchange::Send{};
    while (is_send(a)) {
        auto w = std::get<RelayBindExchange::Wait>(capped.on_sent(now));
        // The twelfth request leaves at 9.9 s, so its wait may last 100 ms at most instead of the
        // usual second.
        EXPECT_LE(w.until, t0 + slow.total) << "no wait reaches past the overall limit";
        // Shorter than a full wait, so the junk arrives before an unshortened deadline. Twelve
        // steps make 10.8 s, the first value past the limit and still under 11 s.
        now += 900ms;
        a = capped.on_datagram(now, kRelay, kJunk, kJunk.size());
    }
    ASSERT_TRUE(failure(a));
    EXPECT_GE(now - t0, slow.total);
    EXPECT_LT(now - t0, slow.total + 1s);
}

// A scope speaks against a sender when a link-local relay names one interface and the datagram
// came through another. If the relay address has no scope, the one reported by the kernel is
// ignored. An IPv4-mapped sender does not match a plain IPv4 relay.
TEST(RelaySender, WholeAddressAndPortButNeitherFlowLabelNorAGlobalScope) {
    auto v6 = [](const char* a, unsigned short port, unsigned long scope = 0) {
        auto addr = asio::ip::make_address_v6(a);
        addr.scope_id(scope);
        return asio::ip::udp::endpoint(addr, port);
    };
    const asio::ip::udp::endpoint v4{asio::ip::make_address("192.0.2.7"), 4000};
    struct Case {
        const char* name;
        asio::ip::udp::endpoint relay, from;
        bool same;
    } cases[] = {
        {"IPv4, same", v4, v4, true},
        {"IPv4, other port", v4, {v4.address(), 4001}, false},
        {"IPv4, other address", v4, {asio::ip::make_address("192.0.2.8"), 4000}, false},
        {"IPv4 relay, IPv4-mapped sender", v4, v6("::ffff:192.0.2.7", 4000), false},
        {"IPv6, same", v6("2001:db8::1", 4000), v6("2001:db8::1", 4000), true},
        {"IPv6 global, scope reported by the kernel", v6("2001:db8::1", 4000), v6("2001:db8::1", 4000, 3),
         true},
        {"IPv6 link-local, same scope", v6("fe80::1", 4000, 2), v6("fe80::1", 4000, 2), true},
        {"IPv6 link-local, other interface", v6("fe80::1", 4000, 2), v6("fe80::1", 4000, 3), false},
        {"IPv6 link-local relay without scope", v6("fe80::1", 4000), v6("fe80::1", 4000, 3), true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_relay_sender(c.relay, c.from), c.same) << c.name;
}

}  // namespace
}  // namespace kestavon::net

namespace kestavon::net {
namespace {

TEST(SocketAddrText, LiteralsWithPortOnly) {
    struct Case {
        const char* text;
        const char* parsed;  // its text form again; null: no literal
    } cases[] = {
        {"192.168.1.20:50000", "192.168.1.20:50000"},
        {"[2001:db8::1]:443", "[2001:db8::1]:443"},
        {"[2001:0db8:0000::0001]:443", "[2001:db8::1]:443"},
        {"[::ffff:10.0.0.5]:1", "[::ffff:10.0.0.5]:1"},
        {"192.168.1.20", nullptr},
        {"192.168.1.20:", nullptr},
        {"192.168.1.20:65536", nullptr},
        {"192.168.1.20:+5", nullptr},
        {"2001:db8::1:443", nullptr},  // IPv6 without brackets is ambiguous
        {"[192.168.1.20]:5", nullptr},
        {"relay.example:3478", nullptr},
        {"", nullptr},
    };
    // Compares the printed form, not the address, so "[2001:0db8:0000::0001]:443" has to come back
    // shortened.
    for (const auto& c : cases) {
        auto a = parse_socket_addr(c.text);
        if (!c.parsed) {
            EXPECT_FALSE(a) << c.text;
        } else {
            ASSERT_TRUE(a) << c.text;
            EXPECT_EQ(socket_addr_text(*a), c.parsed) << c.text;
        }
    }
}

}  // namespace
}  // namespace kestavon::net
