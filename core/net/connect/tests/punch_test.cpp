// The candidate race on loopback: real dials, real handshakes, real losers.

#include <gtest/gtest.h>
#include <asio/this_coro.hpp>

#include <asio/post.hpp>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "net/base/socket_addr_text.h"
#include "net/connect/punch.h"
#include "net/quic/quic_connection.h"
#include "runtime/oneshot.h"
#include "support/general/eventually.h"
#include "support/general/log_capture.h"
#include "support/net/quic_test_bed.h"

namespace kestavon::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::loopback;

// A UDP port that takes every datagram and never answers; it notes the
// destination connection ID of each QUIC long-header packet.
class Sink {
public:
    explicit Sink(asio::io_context& io)
        : socket_(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        receive();
    }
    // The socket is closed on its own context, and both the close and the
    // receive handler, which may be running on a runtime thread right now,
    // are waited for: they refer to this object (the aborted receive can run
    // on another thread before the close has returned).
    ~Sink() {
        std::promise<void> closed;
        asio::post(socket_.get_executor(), [this, &closed] {
            std::error_code ignored;
            socket_.close(ignored);
            closed.set_value();
        });
        closed.get_future().wait();
        stopped_.get_future().wait();
    }
    asio::ip::udp::endpoint address() const { return socket_.local_endpoint(); }
    std::set<std::string> connection_ids() const {
        std::lock_guard lock(mu_);
        return cids_;
    }
    std::size_t datagrams() const { return datagrams_; }

private:
    void receive() {
        socket_.async_receive_from(asio::buffer(buf_), from_, [this](std::error_code ec, std::size_t n) {
            if (ec) {
                stopped_.set_value();
                return;
            }
            ++datagrams_;
            if (n > 6 && (buf_[0] & 0x80) && n >= 6u + buf_[5]) {
                std::lock_guard lock(mu_);
                cids_.insert(std::string(reinterpret_cast<const char*>(&buf_[6]), buf_[5]));
            }
            receive();
        });
    }
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint from_;
    std::array<std::uint8_t, 2048> buf_{};
    mutable std::mutex mu_;
    std::set<std::string> cids_;
    std::atomic<std::size_t> datagrams_{0};
    std::promise<void> stopped_;
};

class Punch : public ::testing::Test {
protected:
    testsupport::QuicTestBed bed;
    net::Timings timings = testsupport::fast_timings();
    identity::DeviceKey own = identity::DeviceKey::generate();
    identity::DeviceKey peer = identity::DeviceKey::generate();
    identity::DeviceKey stranger = identity::DeviceKey::generate();
    std::shared_ptr<DeviceEndpoint> mine = bed.endpoint(own, timings);
    testsupport::LogCapture log{kPunchLogTarget};

    std::optional<PeerConnection> race(std::vector<asio::ip::udp::endpoint> candidates,
                                       std::chrono::milliseconds timeout) {
        return bed.run(race_candidates(std::move(candidates), timeout, mine, peer.public_key()));
    }
    // Accepts (and keeps) every incoming connection of an endpoint until the
    // endpoint closes; TearDown closes every endpoint served.
    void serve(const std::shared_ptr<DeviceEndpoint>& ep) {
        served.push_back(ep);
        auto task = rt::spawn(
            bed.executor(),
            [ep, this]() -> asio::awaitable<void> {
                while (auto in = co_await accept_connection(ep)) {
                    if (*in) {
                        std::lock_guard lock(accepted_mu);
                        accepted.push_back(std::move(**in));
                    }
                }
            },
            "accept");
    }
    std::size_t lines(const std::string& what) {
        const std::string text = log.text();
        std::size_t n = 0;
        for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
        return n;
    }

    // The accept loops hold their endpoints: only closing ends them.
    void TearDown() override {
        for (const auto& ep : served) ep->close(0, "test end");
    }

    std::vector<std::shared_ptr<DeviceEndpoint>> served;
    std::mutex accepted_mu;
    std::vector<PeerConnection> accepted;
};

TEST_F(Punch, EmptyListEndsAtOnceWithoutEvents) {
    const auto started = Clock::now();
    EXPECT_FALSE(race({}, 3s));
    EXPECT_LT(Clock::now() - started, 100ms);
    EXPECT_EQ(log.text(), "");
}

TEST_F(Punch, EveryCandidateFailingEndsBeforeTheDeadlineWithOneEventEach) {
    auto wrong1 = bed.endpoint(stranger, timings);
    auto wrong2 = bed.endpoint(stranger, timings);
    serve(wrong1);
    serve(wrong2);
    const auto started = Clock::now();
    EXPECT_FALSE(
        race({loopback(wrong1->local_address().port()), loopback(wrong2->local_address().port())}, 5s));
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(lines("debug Kandidat fehlgeschlagen addr=127.0.0.1:"), 2u) << log.text();
    EXPECT_NE(log.text().find("error=Verbindungsaufbau fehlgeschlagen: "), std::string::npos) << log.text();
}

TEST_F(Punch, RightKeyWinsAmongWrongKeysAndSilentAddresses) {
    Sink silent(bed.runtime().io_context());
    auto wrong = bed.endpoint(stranger, timings);
    auto right = bed.endpoint(peer, timings);
    serve(wrong);
    serve(right);
    auto won = race(
        {silent.address(), loopback(wrong->local_address().port()), loopback(right->local_address().port())},
        5s);
    ASSERT_TRUE(won);
    EXPECT_EQ(won->peer_key, peer.public_key());
    EXPECT_EQ(won->connection->remote_address().port(), right->local_address().port());
    // Only failures collected before the win are logged; the silent dial was
    // cancelled without a word.
    EXPECT_LE(lines("Kandidat fehlgeschlagen"), 1u);
    EXPECT_EQ(log.text().find(socket_addr_text(silent.address())), std::string::npos) << log.text();
}

TEST_F(Punch, DeadlineEndsARaceWhoseCandidatesNeverAnswer) {
    Sink silent(bed.runtime().io_context());
    const auto started = Clock::now();
    EXPECT_FALSE(race({silent.address()}, 400ms));
    const auto took = Clock::now() - started;
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 1s);
    EXPECT_EQ(log.text(), "") << "a cancelled dial is not logged";
}

TEST_F(Punch, SameAddressTwiceIsDialledTwice) {
    Sink silent(bed.runtime().io_context());
    EXPECT_FALSE(race({silent.address(), silent.address()}, 300ms));
    EXPECT_EQ(silent.connection_ids().size(), 2u);
}

TEST_F(Punch, AbandonedRaceLeavesNoDialBehind) {
    Sink silent(bed.runtime().io_context());
    std::vector<asio::ip::udp::endpoint> twice = {silent.address(), silent.address()};
    auto abandoned = bed.run([&]() -> asio::awaitable<bool> {
        auto r = co_await rt::with_timeout(200ms, race_candidates(twice, 10s, mine, peer.public_key()));
        co_return !r;
    }());
    EXPECT_TRUE(abandoned);
    // The dials were released: the sink hears no retransmission (the first
    // would come about a second after the start) and the endpoint forgets them
    // once their closing period is over.
    std::this_thread::sleep_for(50ms);
    const auto heard = silent.datagrams();
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(silent.datagrams(), heard);
    EXPECT_TRUE(testsupport::eventually([&] { return mine->connection_count() == 0; }, 3s));
    EXPECT_EQ(log.text(), "");
}

TEST_F(Punch, ResponderRaceReleasesWhatItWins) {
    auto target = bed.endpoint(peer, timings);
    served.push_back(target);
    // The endpoint's own accept: the connection may well be closed before it
    // is taken, which accept_connection would report as an error.
    auto [tx, rx] = rt::oneshot<std::shared_ptr<QuicConnection>>();
    auto task = rt::spawn(
        bed.executor(),
        [target, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            if (auto in = co_await target->accept()) (void)tx.send(std::move(*in));
        },
        "accept one");
    punch_responder(bed.executor(), {loopback(target->local_address().port())}, 2s, mine, peer.public_key());
    // The peer sees the connection come and go: closed with code 0, no reason.
    auto in = bed.run(rx.receive(), 3s);
    ASSERT_TRUE(in);
    auto why = bed.run((*in)->closed(), 3s);
    EXPECT_EQ(why.code, 0u);
    EXPECT_EQ(why.reason, "");
}

// A race holds the endpoint only while it runs: once it has ended, the
// losers' tasks have let go of it and the released winner too, with the
// runtime still running. Anything else would cost an endpoint per race.
TEST_F(Punch, RaceLetsGoOfTheEndpointOnceItHasEnded) {
    Sink silent(bed.runtime().io_context());
    auto wrong = bed.endpoint(stranger, timings);
    auto right = bed.endpoint(peer, timings);
    serve(wrong);
    serve(right);
    auto ep = bed.endpoint(own, timings);
    const std::weak_ptr<DeviceEndpoint> watch = ep;
    std::vector<asio::ip::udp::endpoint> candidates = {
        silent.address(), loopback(wrong->local_address().port()), loopback(right->local_address().port())};
    {
        auto won = bed.run(race_candidates(std::move(candidates), 5s, ep, peer.public_key()));
        ASSERT_TRUE(won);
    }  // the winner released
    ep.reset();
    EXPECT_TRUE(testsupport::eventually([&] { return watch.expired(); }));
}

// The same for the controlled side, whose race runs detached: a winner and a
// silent loser, and nothing holds the endpoint once the race is over.
TEST_F(Punch, ResponderLetsGoOfTheEndpointOnceItsRaceHasEnded) {
    Sink silent(bed.runtime().io_context());
    auto target = bed.endpoint(peer, timings);
    // Counts every dial that reaches the target, also one the responder has
    // already released again by the time it is taken.
    auto arrivals = std::make_shared<std::atomic<int>>(0);
    served.push_back(target);
    auto counting = rt::spawn(
        bed.executor(),
        [target, arrivals]() -> asio::awaitable<void> {
            while (auto in = co_await accept_connection(target)) ++*arrivals;
        },
        "count arrivals");
    auto ep = bed.endpoint(own, timings);
    const std::weak_ptr<DeviceEndpoint> watch = ep;
    punch_responder(bed.executor(), {loopback(target->local_address().port()), silent.address()}, 2s,
                    std::move(ep), peer.public_key());
    EXPECT_TRUE(testsupport::eventually([&] { return watch.expired(); }));
    EXPECT_TRUE(testsupport::eventually([&] { return arrivals->load() > 0; })) << "the dial reached its target";
}

}  // namespace
}  // namespace kestavon::net
