/*
 * Checks the core's event path at two points: the bounded broadcast itself, and the forwarder that
 * moves one session's events onto it with the session's id, role and peer attached. Both tests
 * subscribe before sending what they expect to read, because a receiver gets nothing sent earlier.
 * The second also depends on tear-down order: the session channel closes, the forwarder ends, and
 * then the last broadcast sender goes.
 */
#include "service/core_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "support/general/co_assert.h"
#include "support/general/run.h"

namespace kestavon::core {
namespace {

using namespace std::chrono_literals;
using testsupport::run;
using session::SessionEvent;

// The number ends up in device_id, where the lag test uses it as a sequence number.
CoreEvent registered(std::uint64_t n) { return event::Registered{n}; }

TEST(CoreEvents, ReceiverSeesOnlyLaterEventsAndLearnsOfLag) {
    CoreEventSender events(kCoreEventCapacity);
    EXPECT_EQ(events.send(registered(0)), 0u);  // nobody listens: discarded

    auto rx = events.subscribe();
    for (std::uint64_t i = 1; i <= 300; ++i) events.send(registered(i));

    // The gap is reported once, in place of an event; the next call resumes at the oldest event
    // still kept.
    auto first = rx.try_receive();
    ASSERT_FALSE(first.ok());
    ASSERT_TRUE(first.error().is_lagged());
    // 300 sent less 256 kept gives 44 missed, so reading resumes at 45. Event 0 is not counted,
    // having been sent before the subscription. Another kCoreEventCapacity changes both numbers.
    EXPECT_EQ(first.error().missed(), 44u);
    for (std::uint64_t i = 45; i <= 300; ++i) {
        auto e = rx.try_receive();
        ASSERT_TRUE(e.ok());
        EXPECT_EQ(std::get<event::Registered>(*e).device_id, i);
    }
    // Empty, not closed, because `events` is still alive and could send more.
    EXPECT_EQ(rx.try_receive().error().kind(), rt::BroadcastError::Kind::Empty);
}

TEST(CoreEvents, ForwarderTagsEveryEventInOrderAndEndsWithItsChannel) {
    rt::Runtime runtime({4, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Held in an optional so that the test can destroy this sender while the receiver lives
        // on.
        std::optional<CoreEventSender> events(std::in_place, kCoreEventCapacity);
        auto rx = events->subscribe();
        auto [tx, session_rx] = rt::channel<SessionEvent>(kSessionEventCapacity);

        auto forwarder = rt::spawn(
            ex,
            [rx = std::move(session_rx), sender = *events]() mutable {
                return forward_events(7, SessionRole::Controlled, "Gerät x", std::optional<std::uint64_t>{123456782},
                                      std::move(rx), std::move(sender));
            },
            "forward");

        const std::vector<SessionEvent> sent = {
            session::event::State{session::state::Resolving{}},
            session::event::State{session::state::Punching{}},
            session::event::State{session::state::Authenticating{}},
            session::event::State{session::state::Active{session::ConnectionPath::Relay}},
            session::event::Closed{session::EndReason::PeerRequest, ""},
        };
        for (const auto& e : sent) {
            // The emit call consumes its argument, and `sent` is needed again below for the
            // comparison.
            SessionEvent copy = e;
            co_await session::emit_session_event(tx, std::move(copy));
        }
        { auto closed = std::move(tx); }
        // The block above moves the sender into a local that dies at its brace, closing the
        // session channel. Without that the forwarder would keep waiting and this join would not
        // return.
        CO_ASSERT_TRUE((co_await forwarder.join()).ok());

        // The core's own sender is the last: once it goes, the receiver reads
        // what is kept and then the end.
        events.reset();
        for (const auto& e : sent) {
            auto got = co_await rx.receive();
            CO_ASSERT_TRUE(got.ok());
            const auto& s = std::get<event::Session>(*got);
            EXPECT_EQ(s.id, 7u);
            EXPECT_EQ(s.role, SessionRole::Controlled);
            EXPECT_EQ(s.peer_name, "Gerät x");
            EXPECT_EQ(s.peer_id, std::optional<std::uint64_t>(123456782));
            EXPECT_EQ(s.event, e);
        }
        auto end = co_await rx.receive();
        CO_ASSERT_FALSE(end.ok());
        EXPECT_TRUE(end.error().is_closed());
    });
}

}  // namespace
}  // namespace kestavon::core
