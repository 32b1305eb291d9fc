/*
 * Starts real cores against prepared key stores, ports and configs, and checks what a start reads,
 * writes and reports. A typical test fills the store, starts a core inside a coroutine, looks at
 * its inner state or announced info, and shuts it down before the coroutine ends. Afterwards some
 * tests look at the store, the port or the log again to see what the start left behind. Where a
 * start is meant to fail, it is called directly so that the error can be compared.
 */
#include "service/core_start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "identity/fingerprint.h"
#include "identity/secret_bytes.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "service/core_state.h"
#include "service/tests/core_test_bed.h"
#include "service/tests/scripted_key_store.h"
#include "support/general/log_capture.h"

namespace kestavon::core {
namespace {

using namespace std::chrono_literals;
using identity::KeyStoreError;
using testsupport::run;
using testing::ScriptedKeyStore;
using testing::start_or_fail;
using testing::test_config;

TEST(CoreStart, FirstStartStoresKeyAndLabelAndTheNextStartIsTheSameDevice) {
    rt::Runtime runtime({4, 1});
    // Used by both starts; it is what makes the second core the same device.
    auto store = std::make_shared<ScriptedKeyStore>();
    run(runtime, [&]() -> asio::awaitable<void> {
        auto first = co_await start_or_fail(runtime, test_config("Büro-PC", store));
        CO_ASSERT_TRUE(first.has_value());
        auto key = store->load_secret_key();
        CO_ASSERT_TRUE(key.ok() && key->has_value());
        // The start generated and stored this key itself, since the store was empty.
        EXPECT_EQ((*key)->size(), 32u);
        EXPECT_EQ(*store->load_device_name(), std::optional<std::string>("Büro-PC"));
        EXPECT_FALSE((co_await first->device_id()).has_value());
        const auto info = co_await first->announce_info();
        EXPECT_EQ(info.name, "Büro-PC");
        // The announced port is that of the socket actually bound.
        EXPECT_EQ(info.port, first->inner().endpoint->local_address().port());
        EXPECT_EQ(first->inner().sessions.next_id(), 1u);
        // The first core is shut down before another one starts on the same store.
        co_await shutdown(*first);

        // The different label must have no effect: the stored name wins, so the name is not
        // written again and the count stays at 1.
        auto second = co_await start_or_fail(runtime, test_config("anderer Name", store));
        CO_ASSERT_TRUE(second.has_value());
        EXPECT_EQ((co_await second->announce_info()).public_key, info.public_key);
        EXPECT_EQ((co_await second->announce_info()).name, "Büro-PC");
        EXPECT_EQ(store->name_stores, 1);
        // Session ids belong to one core and begin again at 1 after a restart.
        EXPECT_EQ(second->inner().sessions.next_id(), 1u);
        co_await shutdown(*second);
    });
}

// One way for a start to fail: arrange prepares the fresh store before the start, and expected is
// the complete error, code and text.
struct FailingStart {
    const char* what;
    std::function<void(ScriptedKeyStore&)> arrange;
    UiError expected;
};

TEST(CoreStart, KeyStoreFailuresEndTheStartWithIdentityAndBindNothing) {
    // Most cases set an error slot. The 16-byte key goes in through the working store instead, so
    // that loading succeeds and the length check fails. The two "not storable" cases rely on the
    // store being empty, because only then does the start write a key and a name. Access errors
    // and unavailable errors keep different texts under the same code.
    const std::vector<FailingStart> cases = {
        {"unreadable key", [](ScriptedKeyStore& s) { s.load_key_error = KeyStoreError::access("EIO"); },
         ui_error("identity", "Schlüsselspeicher-Zugriff fehlgeschlagen: EIO")},
        {"key not storable",
         [](ScriptedKeyStore& s) { s.store_key_error = KeyStoreError::unavailable("schreibgeschützt"); },
         ui_error("identity", "Schlüsselspeicher nicht verfügbar: schreibgeschützt")},
        {"16-byte key",
         [](ScriptedKeyStore& s) { (void)s.store_secret_key(std::vector<std::uint8_t>(16, 7)); },
         ui_error("identity", "ungültiger Schlüssel: erwartet 32 Byte, erhalten 16")},
        {"unreadable ID", [](ScriptedKeyStore& s) { s.load_id_error = KeyStoreError::access("EACCES"); },
         ui_error("identity", "Schlüsselspeicher-Zugriff fehlgeschlagen: EACCES")},
        {"unreadable name", [](ScriptedKeyStore& s) { s.load_name_error = KeyStoreError::access("EIO"); },
         ui_error("identity", "Schlüsselspeicher-Zugriff fehlgeschlagen: EIO")},
        {"name not storable", [](ScriptedKeyStore& s) { s.store_name_error = KeyStoreError::access("ENOSPC"); },
         ui_error("identity", "Schlüsselspeicher-Zugriff fehlgeschlagen: ENOSPC")},
        {"unreadable password",
         [](ScriptedKeyStore& s) { s.load_secret_error = KeyStoreError::unavailable("gesperrt"); },
         ui_error("identity", "Schlüsselspeicher nicht verfügbar: gesperrt")},
    };
    rt::Runtime runtime({4, 1});
    for (const auto& c : cases) {
        // A port that is free now; a failed start must leave it free.
        asio::ip::udp::socket probe(runtime.io_context(), {asio::ip::make_address("127.0.0.1"), 0});
        // Port 0 let the system choose; the number is read before the probe is closed to free it.
        const auto port = probe.local_endpoint().port();
        probe.close();

        // A new store for each case, so an error set for one does not reach the next.
        auto store = std::make_shared<ScriptedKeyStore>();
        c.arrange(*store);
        auto config = test_config("x", store);
        config.bind_addr.port(port);
        run(runtime, [&]() -> asio::awaitable<void> {
            auto started = co_await start(runtime.executor(), std::move(config));
            CO_ASSERT_FALSE(started.ok());
            EXPECT_EQ(started.error(), c.expected) << c.what;
        });
        // Opened and bound in separate steps, so a failing bind lands in the error code and is
        // reported with the case's name instead of being thrown.
        asio::ip::udp::socket again(runtime.io_context());
        again.open(asio::ip::udp::v4());
        std::error_code ec;
        again.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
        EXPECT_FALSE(ec) << c.what << ": the port stayed bound";
    }
}

TEST(CoreStart, OccupiedPortIsANetworkError) {
    rt::Runtime runtime({4, 1});
    // Stays bound until the test ends, so the core's own bind to the same endpoint must fail.
    asio::ip::udp::socket taken(runtime.io_context(), {asio::ip::make_address("127.0.0.1"), 0});
    auto config = test_config();
    config.bind_addr = taken.local_endpoint();
    run(runtime, [&]() -> asio::awaitable<void> {
        auto started = co_await start(runtime.executor(), std::move(config));
        CO_ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().code, "network");
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check. What follows the prefix is left open.
        EXPECT_EQ(started.error().message.rfind("Socket: ", 0), 0u) << started.error().message;
    });
}

TEST(CoreStart, StoredIdentityIsTakenAsItIsAndInvalidIdsAreIgnoredNotDeleted) {
    struct Case {
        std::uint64_t stored;
        std::optional<std::uint64_t> used;
    };
    // The first two ids differ only in the last digit: the one ending in 2 is used, the one ending
    // in 9 is ignored. The third has eight digits instead of nine and is ignored too.
    const std::vector<Case> cases = {{123456782, 123456782}, {123456789, std::nullopt}, {99999999, std::nullopt}};
    rt::Runtime runtime({4, 1});
    for (const auto& c : cases) {
        auto store = std::make_shared<ScriptedKeyStore>();
        ASSERT_TRUE(store->store_device_id(c.stored).ok());
        // A stored empty name is not the same as no name: the configured label must not replace
        // it.
        ASSERT_TRUE(store->store_device_name("").ok());
        run(runtime, [&]() -> asio::awaitable<void> {
            auto core = co_await start_or_fail(runtime, test_config("Label", store));
            CO_ASSERT_TRUE(core.has_value());
            EXPECT_EQ(co_await core->device_id(), c.used) << c.stored;
            EXPECT_EQ((co_await core->announce_info()).name, "");  // an empty stored name stays
            co_await shutdown(*core);
        });
        // Read back after shutdown: an id the core ignored is still in the store unchanged.
        EXPECT_EQ(*store->load_device_id(), std::optional<std::uint64_t>(c.stored));
        EXPECT_EQ(store->name_stores, 1);  // only the test's own
    }
}

TEST(CoreStart, AccessPasswordThatIsNoUtf8CountsAsNone) {
    // The second entry is a valid two-byte character. 0xff can never occur in UTF-8, and a lone
    // 0xc3 announces a second byte that does not follow.
    const std::vector<std::pair<std::vector<std::uint8_t>, bool>> cases = {
        {{'g', 'e', 'h', 'e', 'i', 'm'}, true},
        {{0xc3, 0xbc, 'b'}, true},  // "üb"
        {{0xff, 0xfe, 'x'}, false},
        {{0xc3}, false},
    };
    rt::Runtime runtime({4, 1});
    for (const auto& [bytes, present] : cases) {
        auto store = std::make_shared<ScriptedKeyStore>();
        ASSERT_TRUE(store->store_secret(identity::kAccessPasswordSecret, bytes).ok());
        run(runtime, [&]() -> asio::awaitable<void> {
            // An unreadable encoding must not end the start, unlike a secret the store fails to
            // load.
            auto core = co_await start_or_fail(runtime, test_config("x", store));
            CO_ASSERT_TRUE(core.has_value());
            {
                // The read guard lives only in this inner scope, so it is released before the
                // shutdown below.
                auto password = co_await core->inner().access_password.read();
                EXPECT_EQ(password->has_value(), present);
                // A failed EXPECT does not stop the test, so the value is checked again before it
                // is dereferenced.
                if (present && password->has_value()) {
                    EXPECT_EQ(std::vector<std::uint8_t>((*password)->begin(), (*password)->end()), bytes);
                }
            }
            co_await shutdown(*core);
        });
    }
}

TEST(CoreStart, WithoutMdnsTheCoreRunsAndWarnsOnce) {
    // Set up before the runtime, so messages from the start itself are captured. The text is read
    // only after the core has shut down.
    testsupport::LogCapture log("kestavon_core");
    rt::Runtime runtime({4, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        auto core = co_await start_or_fail(runtime, test_config());
        CO_ASSERT_TRUE(core.has_value());
        EXPECT_EQ(core->inner().discovery, nullptr);
        co_await shutdown(*core);
    });
    const std::string text = log.text();
    const std::string warning = "warning mDNS nicht verfügbar, keine LAN-Gerätefindung error=";
    EXPECT_NE(text.find(warning), std::string::npos) << text;
    // Looks for a second occurrence from one character behind the first. It proves "once" only
    // together with the check above, because a missing warning would pass here as well.
    EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos) << text;
    EXPECT_NE(text.find("info Core gestartet product=KESTAVON core=0.1.0 protocol=1"), std::string::npos) << text;
}

TEST(CoreStart, RendezvousLoopRunsOnlyWithAServer) {
    rt::Runtime runtime({4, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        auto lan_only = co_await start_or_fail(runtime, test_config());
        CO_ASSERT_TRUE(lan_only.has_value());
        EXPECT_EQ(lan_only->inner().rendezvous_client, nullptr);
        // Without a server no task is kept at all, so the count of 1 further down can be put down
        // to the loop.
        EXPECT_EQ(lan_only->inner().tasks.size(), 0u);
        co_await shutdown(*lan_only);

        auto config = test_config();
        // Nobody answers there; the loop must simply be running.
        config.rendezvous.emplace(net::RendezvousConfig{
            net::RendezvousAddress(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9)), {}});
        auto with_server = co_await start_or_fail(runtime, std::move(config));
        CO_ASSERT_TRUE(with_server.has_value());
        EXPECT_NE(with_server->inner().rendezvous_client, nullptr);
        EXPECT_EQ(with_server->inner().tasks.size(), 1u);
        co_await shutdown(*with_server);
    });
}

TEST(CoreStart, StartedIsPublishedUnderTheIdentityReadLock) {
    rt::Runtime runtime({4, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        auto core = co_await start_or_fail(runtime, test_config());
        CO_ASSERT_TRUE(core.has_value());
        // Subscribed after the start, so only events published from here on count; the check for
        // an empty receiver depends on that.
        auto rx = core->subscribe();

        // While this write guard is held, the publisher cannot get its read lock.
        auto writer = co_await core->inner().identity.write();
        auto publisher = rt::spawn(runtime.executor(), [&] { return publish_started(core->inner()); });
        co_await rt::sleep_for(30ms);
        // Still empty after the pause: the publisher waits for the lock and has sent nothing ahead
        // of it.
        EXPECT_EQ(rx.try_receive().error().kind(), rt::BroadcastError::Kind::Empty);
        // A registration storing its ID meanwhile: Started carries the new one.
        writer->device_id = 123456782;
        // Computed while the guard is still held, since the next line moves it away and releases
        // the lock.
        const auto fingerprint = identity::fingerprint_text(writer->device_key.public_key());
        { auto released = std::move(writer); }

        // After the join the event has been sent, so it can be received without waiting.
        CO_ASSERT_TRUE((co_await publisher.join()).ok());
        auto got = rx.try_receive();
        CO_ASSERT_TRUE(got.ok());
        const auto& started = std::get<event::Started>(*got);
        // The id was set after the publisher was spawned, so seeing it here proves that the
        // identity is read under the lock and not copied beforehand.
        EXPECT_EQ(started.device_id, std::optional<std::uint64_t>(123456782));
        EXPECT_EQ(started.fingerprint, fingerprint);
        EXPECT_EQ(started.fingerprint.size(), 39u);
        co_await shutdown(*core);
    });
}

}  // namespace
}  // namespace kestavon::core
