/*
 * Drives `LanDiscovery` against a fake mDNS facility and checks the calls it makes, the device
 * table it fills and the lookups on that table. The thread `runner` runs `io` while the test
 * thread plays events, so results are awaited through a future or polled with `eventually`.
 * Fixture and fake share `state`: a test plants errors there before the step that should fail and
 * can still read the recorded calls after the discovery is gone. `open()` hands over `timings` and
 * `announcement`, so changes meant for the start come before it.
 */
#include "net/discovery/discovery.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <thread>

#include "net/discovery/mdns_event_stream.h"
#include "runtime/hex.h"
#include "support/general/eventually.h"
#include "support/general/log_capture.h"
#include "support/net/fake_mdns_facility.h"

namespace kestavon::net {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::FakeMdnsFacility;
using testsupport::FakeMdnsState;
using testsupport::LogCapture;

identity::PublicKey key_of(std::uint8_t b) {
    identity::PublicKey k{};
    k.fill(b);
    return k;
}

// The name starts with the first 16 hex digits of the key, built as in `own_full_name()`, so a
// record for `own` looks like our announcement coming back. An empty `id` leaves the entry "id="
// in place instead of dropping it.
MdnsResolved peer_record(const identity::PublicKey& key, const std::string& id) {
    MdnsResolved r;
    r.full_name = rt::hex_lower(key).substr(0, 16) + "._kestavon._udp.local.";
    r.addresses = {asio::ip::make_address("192.168.1.20")};
    r.port = 4100;
    r.txt = {"v=1", "id=" + id, "key=" + rt::hex_lower(key), "name=Peer", "os=2"};
    return r;
}

class DiscoveryTest : public ::testing::Test {
protected:
    DiscoveryTest() {
        // Short enough for quick tests, yet 300 ms leaves room to play an event while browsing
        // still counts as young.
        timings.lan_settle = 300ms;
        timings.lan_poll = 10ms;
        timings.mdns_withdraw_wait = 100ms;
        announcement.name = "Wohnzimmer";
        announcement.key = own;
        announcement.os = 2;
        announcement.port = 4242;
    }
    // `guard` already exists here, so `run()` does not return for lack of work before the test
    // body posts any.
    void SetUp() override {
        runner = std::thread([this] { io.run(); });
    }
    // The order matters: the discovery goes while `io` still runs, then the guard lets `run()`
    // return once the remaining work is done. Joining before the guard is reset would block
    // forever.
    void TearDown() override {
        discovery.reset();
        guard.reset();
        runner.join();
    }

    rt::Result<std::shared_ptr<LanDiscovery>, MdnsError> open() {
        return LanDiscovery::open_on(std::make_unique<FakeMdnsFacility>(state), announcement, own,
                                     io.get_executor(), timings);
    }
    void open_ok() {
        auto d = open();
        ASSERT_TRUE(d.ok()) << d.error().message();
        discovery = std::move(d).value();
    }
    // Blocks the calling thread until the coroutine on `io` has finished, so it must not be called
    // from `runner`, which would wait for itself. An exception from the coroutine comes out of
    // `get()`.
    template <class T>
    T run(asio::awaitable<T> work, std::chrono::milliseconds limit = 5s) {
        auto done = asio::co_spawn(io, std::move(work), asio::use_future);
        EXPECT_EQ(done.wait_for(limit), std::future_status::ready);
        return done.get();
    }
    // A refused push fails here at once instead of showing up later as a device that is missing
    // from the table.
    void play(MdnsEvent e) { ASSERT_TRUE(state->events->push(std::move(e))); }
    std::string own_full_name() const { return rt::hex_lower(own).substr(0, 16) + "._kestavon._udp.local."; }

    // Declared first and so destroyed last, after the guard and the discovery that use its
    // executor.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread runner;
    std::shared_ptr<FakeMdnsState> state = std::make_shared<FakeMdnsState>();
    net::Timings timings;
    identity::PublicKey own = key_of(0x11);
    LanAnnouncement announcement;
    std::shared_ptr<LanDiscovery> discovery;
};

TEST_F(DiscoveryTest, OpenPublishesTheRecordThenBrowses) {
    open_ok();
    ASSERT_EQ(state->published_copy().size(), 1u);
    // The expected record comes from `service_info` too, so this checks that it is handed on
    // unchanged, not how it is formatted.
    EXPECT_EQ(state->published_copy()[0], *service_info(announcement));
    EXPECT_EQ(state->calls_copy(),
              (std::vector<std::string>{"register " + own_full_name(), "browse _kestavon._udp.local."}));
    EXPECT_EQ(discovery->registered_name(), own_full_name());
}

TEST_F(DiscoveryTest, FailedStartReturnsTheErrorAndReleasesTheFacility) {
    struct Case {
        const char* what;
        bool register_fails;
        std::string message;
    };
    const Case cases[] = {
        {"register refused", true, "mDNS-Fehler: Invalid record"},
        {"browse refused", false, "mDNS-Fehler: Invalid record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh state per case keeps the first case's error and recorded calls out of the
        // second.
        state = std::make_shared<FakeMdnsState>();
        (c.register_fails ? state->register_error : state->browse_error) =
            MdnsError::facility("Invalid record");
        auto d = open();
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(d.error().message(), c.message);
        ASSERT_FALSE(state->calls_copy().empty());
        // Even a start that fails half-way has to end with the facility shut down.
        EXPECT_EQ(state->calls_copy().back(), "shutdown");
    }
}

// Our own record and the peer's carry the same ID, so only the key can tell them apart. Events are
// taken in order: if our own record were listed first, the key check after the wait would catch
// it.
TEST_F(DiscoveryTest, BrowseTaskFillsTheTableAndEndsWithTheStream) {
    open_ok();
    play(MdnsProgress{MdnsProgress::Kind::SearchStarted, {}});
    play(peer_record(own, "123456782"));  // our own record comes back too
    play(peer_record(key_of(0x22), "123456782"));
    ASSERT_TRUE(eventually([&] { return discovery->directory().list().size() == 1; }));
    EXPECT_EQ(discovery->directory().list()[0].key, key_of(0x22));

    // The second call must add nothing: two calls from opening and two from stopping make the four
    // expected. The use count of 1 awaited below is the reference that `state` itself holds.
    discovery->stop();
    discovery->stop();
    EXPECT_EQ(state->calls_copy(),
              (std::vector<std::string>{"register " + own_full_name(), "browse _kestavon._udp.local.",
                                        "unregister " + own_full_name(), "shutdown"}));
    // The task lets go of the stream when it ends; the table keeps what it had.
    EXPECT_TRUE(eventually([&] { return state->events.use_count() == 1; }));
    EXPECT_EQ(discovery->directory().list().size(), 1u);
    discovery.reset();
    EXPECT_EQ(state->calls_copy().size(), 4u);  // no second stop when it is dropped
}

TEST_F(DiscoveryTest, FindByIdWaitsForADeviceThatShowsUpWhileBrowsingIsYoung) {
    open_ok();
    auto lookup = asio::co_spawn(io, discovery->find_by_id(234567899), asio::use_future);
    // The one thread of `io` runs the lookup up to its first wait (a miss)
    // before anything posted after it: the device shows up while the lookup
    // waits.
    std::promise<void> looked;
    asio::post(io, [&] { looked.set_value(); });
    looked.get_future().wait();
    EXPECT_NE(lookup.wait_for(0s), std::future_status::ready) << "nothing to find yet";
    // Has to arrive within the 300 ms settle time, after which a miss is final.
    play(peer_record(key_of(0x33), "234567899"));
    ASSERT_EQ(lookup.wait_for(5s), std::future_status::ready);
    auto found = lookup.get();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->key, key_of(0x33));
    EXPECT_EQ(found->id, 234567899u);
}

TEST_F(DiscoveryTest, FindByIdGivesUpWhenBrowsingHasSettled) {
    open_ok();
    play(peer_record(key_of(0x44), ""));  // listed, but without an ID
    ASSERT_TRUE(eventually([&] { return discovery->directory().list().size() == 1; }));
    EXPECT_FALSE(run(discovery->find_by_id(123456782)));
    // The settle time counts from the start of browsing, not from the lookup, so a lookup made
    // later has less left to wait for.
    EXPECT_GE(std::chrono::steady_clock::now() - discovery->started(), timings.lan_settle);

    // Once settled a miss answers at once: it completes within one poll of a
    // context that nobody runs afterwards, so it cannot have waited for a timer.
    // (The future itself is set from asio's system executor, hence the wait.)
    asio::io_context other;
    auto late = asio::co_spawn(other, discovery->find_by_id(123456782), asio::use_future);
    other.poll();
    ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(late.get());
}

// A null discovery is valid input: the list is empty and both lookups find nothing. The
// asynchronous one must finish within a single `poll()`, which runs ready handlers without waiting
// for timers.
TEST_F(DiscoveryTest, WithoutDiscoveryNothingIsFoundAtOnce) {
    EXPECT_TRUE(list_lan_devices(nullptr).empty());
    EXPECT_FALSE(find_lan_device_by_key(nullptr, key_of(0x22)));
    asio::io_context other;
    auto lookup = asio::co_spawn(other, find_lan_device(nullptr, 123456782), asio::use_future);
    other.poll();
    ASSERT_EQ(lookup.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(lookup.get());
}

TEST_F(DiscoveryTest, ReannounceWithdrawsThenPublishesTheNewId) {
    // Far above the 5 s limit in `run`, so sitting out the full wait would fail the test. It is
    // set before opening because `open()` passes the timings on.
    timings.mdns_withdraw_wait = 30s;  // an answered withdrawal must not wait for this
    open_ok();
    EXPECT_EQ(state->published_copy()[0].txt[1], "id=");
    announcement.device_id = 123456782;
    run(discovery->reannounce(announcement));
    // Entries 0 and 1 are the register and browse calls from opening; the new announcement adds 2
    // and 3. Both use the same name because it derives from the key, not from the ID.
    const auto calls = state->calls_copy();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2], "unregister " + own_full_name());
    EXPECT_EQ(calls[3], "register " + own_full_name());
    ASSERT_EQ(state->published_copy().size(), 1u);
    EXPECT_EQ(state->published_copy()[0].txt[1], "id=123456782");
}

TEST_F(DiscoveryTest, ReannounceWaitsBoundedForAnUnansweredWithdrawal) {
    open_ok();
    // The fake now keeps the replies in `unanswered`, so the new registration can only follow once
    // the 100 ms wait has run out.
    state->answer_withdrawals = false;
    announcement.device_id = 123456782;
    const auto before = std::chrono::steady_clock::now();
    run(discovery->reannounce(announcement));
    EXPECT_GE(std::chrono::steady_clock::now() - before, timings.mdns_withdraw_wait);
    EXPECT_EQ(state->calls_copy().back(), "register " + own_full_name());
    // A reply that comes after all changes nothing.
    for (auto& reply : state->unanswered) reply(rt::ok<MdnsError>());
}

TEST_F(DiscoveryTest, FailedReannounceIsLoggedAndLeavesTheRecordWithdrawn) {
    LogCapture log("kestavon_core");
    open_ok();
    // Set after opening, so the first registration succeeds and only the second one fails. By then
    // the old record is already withdrawn, which is why nothing stays published.
    state->register_error = MdnsError::facility("Local name collision");
    run(discovery->reannounce(announcement));
    EXPECT_TRUE(state->published_copy().empty());
    EXPECT_NE(log.text().find(
                  "warning mDNS-Ankündigung nicht aktualisiert error=mDNS-Fehler: Local name collision"),
              std::string::npos)
        << log.text();
}

}  // namespace
}  // namespace kestavon::net
