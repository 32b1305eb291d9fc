// The endpoint's UDP port on real loopback sockets: what an outbox holds
// arrives as exactly those datagrams, in order, however the port groups them
// into segmented sends; what arrives is read back in batches.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "net/quic/driver/udp_port.h"

namespace kestavon::net::quic {
namespace {

using asio::ip::udp;

udp::socket bound(asio::io_context& io) {
    udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Room for a whole case's datagrams before the test reads them (past
    // the default limit where the test may: it runs as root here).
    const int size = 4 * 1024 * 1024;
    if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return s;
}

Address address_of(const udp::socket& s) {
    const auto ep = s.local_endpoint();
    return Address::from(ep.data(), static_cast<socklen_t>(ep.size()));
}

// Blocking reads with a bound: the datagrams were sent before, so each is
// already queued or lost, and the bound only ends a test that lost one.
std::vector<std::vector<std::uint8_t>> read_n(udp::socket& s, std::size_t n) {
    timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::vector<std::vector<std::uint8_t>> got;
    std::vector<std::uint8_t> buf(70'000);
    while (got.size() < n) {
        const ssize_t r = ::recv(s.native_handle(), buf.data(), buf.size(), 0);
        if (r < 0) break;
        got.emplace_back(buf.begin(), buf.begin() + r);
    }
    return got;
}

std::vector<std::uint8_t> datagram(std::size_t size, std::size_t index) {
    std::vector<std::uint8_t> d(size);
    for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(index * 31 + i);
    return d;
}

struct Case {
    std::string name;
    // Sizes in outbox order, and which of two receivers each goes to.
    std::vector<std::pair<std::size_t, int>> datagrams;
};

std::vector<Case> cases() {
    auto run = [](std::size_t n, std::size_t size, int to) {
        return std::vector<std::pair<std::size_t, int>>(n, {size, to});
    };
    auto join = [](std::vector<std::vector<std::pair<std::size_t, int>>> parts) {
        std::vector<std::pair<std::size_t, int>> all;
        for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    return {
        {"one", {{1200, 0}}},
        {"a run of equal sizes", run(10, 1452, 0)},
        {"a run ended by a shorter one", join({run(5, 1452, 0), {{300, 0}}, run(3, 1452, 0)})},
        {"a shorter one first", join({{{300, 0}}, run(4, 1200, 0)})},
        {"a longer one after the run", join({run(4, 1200, 0), {{1452, 0}}})},
        {"two peers interleaved", join({run(3, 1200, 0), run(3, 1200, 1), run(3, 1200, 0)})},
        {"more than one send may segment", run(100, 1452, 0)},
        {"small ones past the segment count", run(60, 100, 1)},
        {"nothing but sizes that differ", {{100, 0}, {1452, 0}, {200, 0}, {1300, 0}, {1, 0}}},
    };
}

TEST(UdpPort, SendsEveryDatagramOfTheOutboxIntactAndInOrder) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto port = UdpPort::open(bound(io));
        ASSERT_TRUE(port);
        udp::socket rx[2] = {bound(io), bound(io)};
        Outbox out;
        std::vector<std::vector<std::uint8_t>> expected[2];
        for (std::size_t i = 0; i < c.datagrams.size(); ++i) {
            const auto [size, to] = c.datagrams[i];
            const auto d = datagram(size, i);
            out.push(d.data(), d.size(), address_of(rx[to]));
            expected[to].push_back(d);
        }
        (*port)->send(out);
        for (int r = 0; r < 2; ++r) {
            const auto got = read_n(rx[r], expected[r].size());
            ASSERT_EQ(got.size(), expected[r].size()) << "receiver " << r;
            for (std::size_t i = 0; i < got.size(); ++i)
                EXPECT_TRUE(got[i] == expected[r][i]) << "receiver " << r << ", datagram " << i;
        }
        EXPECT_EQ((*port)->datagrams_dropped(), 0u);
    }
}

TEST(UdpPort, ReadsInBatchesAndSaysWhenMoreMayWait) {
    asio::io_context io;
    auto tx = bound(io);
    auto port = UdpPort::open(bound(io));
    ASSERT_TRUE(port);
    const auto to = (*port)->local_address();
    const auto target = udp::endpoint(asio::ip::make_address("127.0.0.1"), to.port());
    constexpr std::size_t kSent = 40;
    for (std::size_t i = 0; i < kSent; ++i) tx.send_to(asio::buffer(datagram(100 + i, i)), target);
    // One too large for a receive slot: no packet of ours, dropped.
    tx.send_to(asio::buffer(std::vector<std::uint8_t>(3000, 7)), target);
    tx.send_to(asio::buffer(datagram(50, 99)), target);

    std::vector<std::vector<std::uint8_t>> got;
    std::vector<ReceivedDatagram> batch;
    bool more = false;
    for (int calls = 0; got.size() < kSent + 1 && calls < 100; ++calls) {
        more = (*port)->receive(batch);
        EXPECT_LE(batch.size(), 32u);
        // "More" only after a full batch (one slot may have held the
        // oversized datagram).
        if (more) {
            EXPECT_GE(batch.size(), 31u);
        }
        for (const auto& d : batch) {
            got.emplace_back(d.bytes.begin(), d.bytes.end());
            EXPECT_EQ(d.from.port(), tx.local_endpoint().port());
        }
        if (batch.empty() && !more) {
            // Not all queued yet (the kernel may defer loopback delivery):
            // wait until the port says it is readable.
            bool ready = false;
            (*port)->wait_readable(io.get_executor(), [&](std::error_code) { ready = true; });
            io.restart();
            while (!ready && io.run_one_for(std::chrono::seconds(5)) > 0) {
            }
        }
    }
    if (more) more = (*port)->receive(batch);
    EXPECT_FALSE(more);
    ASSERT_EQ(got.size(), kSent + 1);
    for (std::size_t i = 0; i < kSent; ++i) EXPECT_TRUE(got[i] == datagram(100 + i, i)) << i;
    EXPECT_TRUE(got.back() == datagram(50, 99));
    EXPECT_FALSE((*port)->receive(batch));
    EXPECT_TRUE(batch.empty());
}

}  // namespace
}  // namespace kestavon::net::quic
