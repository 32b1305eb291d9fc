#include "net/discovery/mdns_event_stream.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "support/general/eventually.h"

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

TEST(MdnsEventStream, DeliversInOrderAndEndsAfterCloseOnceDrained) {
    asio::io_context io;
    MdnsEventStream s(8, 10ms);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.push(found(i)));
    s.close();
    EXPECT_FALSE(s.push(found(99)));
    EXPECT_EQ(drain(io, s), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

// Runs the consumer until it parks on the empty stream: once no handler is
// ready, it waits in `next()` (the spawned coroutine keeps the context busy).
void spawn_consumer(asio::io_context& io, MdnsEventStream& s, std::vector<std::string>& seen,
                    bool on_strand) {
    auto consume = [stream = &s, seen = &seen]() -> asio::awaitable<void> {
        while (auto e = co_await stream->next()) seen->push_back(std::get<MdnsProgress>(*e).full_name);
    };
    if (on_strand)
        asio::co_spawn(asio::make_strand(io), consume, asio::detached);
    else
        asio::co_spawn(io, consume, asio::detached);
    io.poll();
}

// Runs `producer` on a thread of its own, as the facility's thread pushes.
void from_another_thread(const std::function<void()>& producer) {
    std::thread t(producer);
    t.join();
}

TEST(MdnsEventStream, ParkedConsumerWakesForPushAndForClose) {
    asio::io_context io;
    MdnsEventStream s(8, 10ms);
    std::vector<std::string> seen;
    spawn_consumer(io, s, seen, false);
    ASSERT_TRUE(seen.empty());
    from_another_thread([&] { EXPECT_TRUE(s.push(found(1))); });
    io.poll();  // the consumer takes it and parks again
    EXPECT_EQ(seen, (std::vector<std::string>{"1"}));
    from_another_thread([&] {
        EXPECT_TRUE(s.push(found(2)));
        s.close();
    });
    io.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
}

// The consumer on a strand, as a browse task runs: each wait holds a copy of
// the strand executor, which owns shared state and must be released once.
TEST(MdnsEventStream, ConsumerOnAStrandGetsQueuedAndLaterEvents) {
    asio::io_context io;
    MdnsEventStream s(8, 10ms);
    std::vector<std::string> seen;
    ASSERT_TRUE(s.push(found(1)));  // taken at once
    spawn_consumer(io, s, seen, true);
    EXPECT_EQ(seen, (std::vector<std::string>{"1"}));
    from_another_thread([&] {
        EXPECT_TRUE(s.push(found(2)));  // wakes the parked consumer
        s.close();
    });
    io.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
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

// Whether thread `tid` of this process sleeps in the kernel (state S): a
// producer that does nothing else between saying so and `push` sleeps there
// only in the wait for room.
bool sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto after_name = line.rfind(')');
    return after_name != std::string::npos && line.size() > after_name + 2 && line[after_name + 2] == 'S';
}

TEST(MdnsEventStream, CloseReleasesAWaitingProducer) {
    // A room wait far beyond the test's limits: only the close can end it.
    MdnsEventStream s(1, 1h);
    EXPECT_TRUE(s.push(found(1)));
    std::atomic<pid_t> tid{0};
    std::promise<bool> pushed;
    auto outcome = pushed.get_future();
    std::thread producer([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        pushed.set_value(s.push(found(2)));
    });
    EXPECT_TRUE(testsupport::eventually([&] { return tid != 0 && sleeping(tid); }, 30s))
        << "the producer never waited for room";
    EXPECT_NE(outcome.wait_for(0s), std::future_status::ready) << "the push returned without room";
    s.close();
    // A close that left the producer waiting would hang the join below.
    EXPECT_FALSE(outcome.get());
    producer.join();
}

}  // namespace
}  // namespace kestavon::net
