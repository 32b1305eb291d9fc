#include "net/discovery/mdns_event_stream.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <thread>

namespace kestavon::net {
namespace {

using namespace std::chrono_literals;

MdnsEvent found(int n) {
    return MdnsProgress{MdnsProgress::Kind::ServiceFound, std::to_string(n)};
}

std::vector<std::string> drain(asio::io_context& io, MdnsEventStream& s) {
    std::vector<std::string> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto e = co_await s.next()) seen.push_back(std::get<MdnsProgress>(*e).full_name);
        },
        asio::detached);
    io.run();
    return seen;
}

// The consumer on a strand, as a browse task runs: each wait holds a copy of
// the strand executor, which owns shared state and must be released once.
std::vector<std::string> drain_on_strand(asio::io_context& io, MdnsEventStream& s) {
    std::vector<std::string> seen;
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
            while (auto e = co_await s.next()) seen.push_back(std::get<MdnsProgress>(*e).full_name);
        },
        asio::detached);
    io.run();
    return seen;
}

TEST(MdnsEventStream, DeliversInOrderAndEndsAfterCloseOnceDrained) {
    asio::io_context io;
    MdnsEventStream s(8, 10ms);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.push(found(i)));
    s.close();
    EXPECT_FALSE(s.push(found(99)));
    EXPECT_EQ(drain(io, s), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST(MdnsEventStream, ParkedConsumerWakesForPushAndForClose) {
    asio::io_context io;
    MdnsEventStream s(8, 10ms);
    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);
        s.push(found(1));
        std::this_thread::sleep_for(20ms);
        s.push(found(2));
        s.close();
    });
    EXPECT_EQ(drain(io, s), (std::vector<std::string>{"1", "2"}));
    producer.join();
}

TEST(MdnsEventStream, ConsumerOnAStrandGetsQueuedAndLaterEvents) {
    asio::io_context io;
    MdnsEventStream s(8, 10ms);
    ASSERT_TRUE(s.push(found(1)));  // taken at once
    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);
        s.push(found(2));  // wakes the parked consumer
        s.close();
    });
    EXPECT_EQ(drain_on_strand(io, s), (std::vector<std::string>{"1", "2"}));
    producer.join();
}

// A full stream holds the producer back until the consumer catches up, so
// nothing is lost under a burst.
TEST(MdnsEventStream, FullStreamWaitsForRoomAndLosesNothing) {
    asio::io_context io;
    MdnsEventStream s(2, 5s);
    constexpr int kEvents = 200;
    std::thread producer([&] {
        for (int i = 0; i < kEvents; ++i) EXPECT_TRUE(s.push(found(i)));
        s.close();
    });
    const auto seen = drain(io, s);
    producer.join();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i) EXPECT_EQ(seen[i], std::to_string(i));
}

TEST(MdnsEventStream, ProducerGivesUpOnAStreamNobodyReads) {
    MdnsEventStream s(1, 20ms);
    EXPECT_TRUE(s.push(found(1)));
    EXPECT_FALSE(s.push(found(2)));  // bounded wait, then dropped
}

TEST(MdnsEventStream, CloseReleasesAWaitingProducer) {
    MdnsEventStream s(1, 10s);
    EXPECT_TRUE(s.push(found(1)));
    std::thread closer([&] {
        std::this_thread::sleep_for(10ms);
        s.close();
    });
    EXPECT_FALSE(s.push(found(2)));  // released by the close, long before the 10 s
    closer.join();
}

}  // namespace
}  // namespace kestavon::net
