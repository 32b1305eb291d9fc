/*
 * Starts whole single devices and checks what their commands answer, which window operations they
 * record and what they leave on disk. In each test a Bed supplies the runtime and outlives the
 * Device built on it; anything the start reads, such as the settings file, the key store choice or
 * the install context, is put in place before start(). Commands then go through dispatch(), which
 * hands back the answer's JSON text. Two counters show restarts: mdns_states gains an entry with
 * each core that gets as far as discovery, while running_cores() counts the ones still alive. Work
 * that finishes on runtime threads is awaited with eventually() or a wait on the recording shell,
 * not with fixed sleeps.
 */
#include <gtest/gtest.h>

#include <future>

#include "identity/fingerprint.h"
#include "net/discovery/discovery_record.h"
#include "net/discovery/mdns_event_stream.h"
#include "shell/installation.h"
#include "support/security/forwarding_key_store.h"
#include "two_devices.h"

namespace kestavon::desktop {
namespace {

using namespace std::chrono_literals;

using nlohmann::json;
using testing::Device;
using testing::eventually;
using testing::read_file;
using testing::write_file;

// A runtime and, when asked, the rendezvous server, for single devices.
struct Bed {
    rt::Runtime runtime{rt::RuntimeOptions{4, 2}};
    std::shared_ptr<testsupport::RendezvousServer> server;
    // The body runs before the members are destroyed, so the runtime's threads are joined before
    // the server pointer is released. A Device declared after the Bed is destroyed earlier still,
    // while the runtime is running.
    ~Bed() {
        runtime.stop();
        runtime.join();
    }
    // Starts the server on the bed's own runtime, so call it while that runtime is alive. The bed
    // keeps ownership; the returned pointer is only for reading the address and key, and a second
    // call would replace the server behind it.
    const testsupport::RendezvousServer* with_server() {
        testsupport::RendezvousServer::Config c;
        c.timings = testing::fast_core_timings().net;
        server = *testsupport::RendezvousServer::start(runtime.executor(), std::move(c));
        return server.get();
    }
};

// Searches the whole recorded history, so a window that was hidden and later shown again would
// still count as hidden.
bool hid_main(const Device& d) {
    const auto ops = d.shell->window_ops();
    return std::any_of(ops.begin(), ops.end(), [](const auto& o) { return o.op == "hide" && o.label == "main"; });
}

// The volatile store whose next `failing_loads` device-key reads fail.
class FlakyKeyStore final : public testsupport::ForwardingKeyStore {
public:
    // Counts down by one per read and goes on below zero, where reads succeed. With 1, the first
    // read sees 1 and fails, the next sees 0 and reaches the real store. Assigning a new value
    // arms it again whatever it has dropped to.
    std::atomic<int> failing_loads{0};
    identity::StoreResult<std::optional<identity::SecretBytes>> load_secret_key() override {
        if (failing_loads.fetch_sub(1) > 0) return rt::err(identity::KeyStoreError::access("Platte weg"));
        return ForwardingKeyStore::load_secret_key();
    }
};

TEST(SetupHook, LanOnlyStartAndTheStatusItReports) {
    Bed bed;
    Device d(bed.runtime, "Werkstatt", nullptr, testing::fast_core_timings());
    ASSERT_TRUE(d.start());
    EXPECT_FALSE(hid_main(d));
    // The bridge comes up after the core's start, yet the page still learns
    // of the start itself.
    EXPECT_TRUE(d.shell->wait_for_emits(
        [](const auto& emits) {
            return std::any_of(emits.begin(), emits.end(), [](const auto& e) {
                return e.event == "core://event" &&
                       e.payload.starts_with(R"({"type":"started","device_id":null,"fingerprint":")");
            });
        },
        10s));
    EXPECT_TRUE(std::filesystem::is_directory(d.data_dir() / "identity"));
    const auto status = d.dispatch("core_status", "{}");
    ASSERT_TRUE(status.resolved) << status;
    const auto s = json::parse(status.json);
    // Compared as raw text because the parsed object sorts its keys: only the text shows that
    // device_id and fingerprint come first. The ends_with check below does the same for the last
    // three keys.
    EXPECT_EQ(status.json.find("{\"device_id\":null,\"fingerprint\":\""), 0u) << status;
    EXPECT_EQ(s["fingerprint"].get<std::string>().size(), 39u);
    EXPECT_EQ(s["core_version"], "0.1.0");
    EXPECT_EQ(s["protocol_version"], "1.0");
    EXPECT_TRUE(s["local_addr"].get<std::string>().starts_with("0.0.0.0:"));
    EXPECT_EQ(s["rendezvous"], nullptr);
    EXPECT_EQ(s["rendezvous_online"], nullptr);
    EXPECT_EQ(s["rendezvous_state"], nullptr);
    EXPECT_EQ(s["rendezvous_detail"], nullptr);
    EXPECT_EQ(s["key_store"], "os");
    EXPECT_EQ(s["has_access_password"], false);
    EXPECT_EQ(s["device_name"], "Werkstatt");
    EXPECT_TRUE(status.json.ends_with(R"("key_store":"os","has_access_password":false,"device_name":"Werkstatt"})"));
    // Without a configured server, registering is answered with an error record at the command
    // level; the core itself is running.
    EXPECT_EQ(d.dispatch("core_register", "{}").json,
              R"({"code":"no_rendezvous","message":"Kein Rendezvous-Server konfiguriert"})");
    EXPECT_EQ(d.dispatch("devices_lan", "{}").json, "[]");
    EXPECT_EQ(d.dispatch("sessions_list", "{}").json, "[]");
    EXPECT_EQ(d.dispatch("session_info", R"({"session":1})").json,
              R"({"code":"no_session","message":"Session nicht gefunden"})");
    EXPECT_EQ(d.dispatch("session_input", R"({"session":1,"event":{"type":"key","hid":4,"pressed":true}})").json,
              R"({"code":"no_session","message":"Session nicht gefunden"})");
    // Disconnecting an unknown session succeeds with null, unlike session_info and session_input,
    // which reject it with no_session.
    EXPECT_EQ(d.dispatch("session_disconnect", R"({"session":99})").json, "null");
    EXPECT_EQ(d.dispatch("settings_get", "{}").json, R"({"device_name":null,"rendezvous_addr":null,)"
                                                       R"("rendezvous_key_hex":null,"start_minimized":false,)"
                                                       R"("stun_server":null,"api_url":null})");
}

// What another device's announcement looks like to this device's browser.
net::MdnsResolved announced(const std::string& name, std::optional<std::uint64_t> id, std::uint8_t key_byte,
                            std::vector<asio::ip::address> addresses) {
    net::LanAnnouncement a;
    a.device_id = id;
    a.name = name;
    // One byte repeated over the whole key, so a test can rebuild the key from that byte and
    // compute the fingerprint to expect.
    a.key.fill(key_byte);
    a.os = 2;
    a.port = 40000;
    // Built by the same function that turns an announcement into a service record, so the full
    // name and TXT entries have the form the browser has to parse. Only the addresses are supplied
    // separately.
    const auto record = *net::service_info(a);
    net::MdnsResolved r;
    r.full_name = record.full_name;
    r.addresses = std::move(addresses);
    r.port = record.port;
    r.txt = record.txt;
    return r;
}

TEST(LanDevices, SortedByNameWithTheirFingerprintAndFirstAddress) {
    Bed bed;
    Device d(bed.runtime, "D", nullptr, testing::fast_core_timings());
    ASSERT_TRUE(d.start());
    // The last entry belongs to the core started most recently, here the only one.
    auto& mdns = *d.mdns_states->back();
    // The browser's event stream may appear only after start() has returned, and it is set under
    // this mutex, so the test polls for it under the lock.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mdns.mutex);
        return mdns.events != nullptr;
    }));
    std::shared_ptr<net::MdnsEventStream> events;
    {
        // Copies the shared pointer under the lock and pushes after releasing it, so the stream
        // stays alive and the mutex is not held during the pushes.
        std::lock_guard lock(mdns.mutex);
        events = mdns.events;
    }
    const auto v4 = asio::ip::make_address("192.0.2.7");
    const auto v6 = asio::ip::make_address("2001:db8::1");
    // Pushed in the reverse of the expected order, so a list in order of arrival would fail. The
    // IPv6 address comes first here so that the IPv4 result below proves a preference and not just
    // the first entry.
    ASSERT_TRUE(events->push(announced("büro", 123456782, 1, {v6, v4})));
    ASSERT_TRUE(events->push(announced("Büro", std::nullopt, 2, {v4})));
    ASSERT_TRUE(events->push(announced("Alpha", 234567899, 3, {v6})));
    json list;
    std::string text;
    // Pushed events are taken in asynchronously. The last text and its parsed list are kept, so
    // the checks below all look at the one answer that held three devices.
    ASSERT_TRUE(eventually([&] {
        text = d.dispatch("devices_lan", "{}").json;
        list = json::parse(text);
        return list.size() == 3;
    }));
    // Byte order: upper-case ASCII before lower-case.
    EXPECT_EQ(list[0]["name"], "Alpha");
    // The first bytes decide: A is 0x41, B is 0x42 and b is 0x62, so the two spellings of the same
    // name stay separate and in a fixed order.
    EXPECT_EQ(list[1]["name"], "Büro");
    EXPECT_EQ(list[2]["name"], "büro");
    EXPECT_EQ(list[1]["id"], nullptr);
    EXPECT_EQ(list[2]["id"], 123456782);
    EXPECT_EQ(list[2]["addr"], "192.0.2.7:40000") << "IPv4 first";
    EXPECT_EQ(list[0]["addr"], "[2001:db8::1]:40000");
    EXPECT_EQ(list[0]["os"], 2);
    identity::PublicKey key;
    key.fill(3);
    EXPECT_EQ(list[0]["fingerprint"], identity::fingerprint_text(key));
    EXPECT_EQ(text.find(R"([{"id":234567899,"name":"Alpha","os":2,"fingerprint":")" + identity::fingerprint_text(key) +
                            R"(","addr":"[2001:db8::1]:40000"},)"),
              0u)
        << text;
}

TEST(SetupHook, StartingHiddenByTheSettingOrTheExactArgument) {
    struct Case {
        std::vector<std::string> args;
        bool setting;
        bool hidden;
    };
    // Only an argument equal to --minimized counts, at any position: other capitals, an attached
    // value or a trailing space do not match. Bytes that are not valid UTF-8 neither match nor
    // keep a later argument from being found.
    const std::vector<Case> cases = {
        {{}, true, true},
        {{"--minimized"}, false, true},
        {{"x", "--minimized"}, false, true},
        {{"--Minimized"}, false, false},
        {{"--minimized=1"}, false, false},
        {{"--minimized "}, false, false},
        {{"\xff\xfe", "--minimized"}, false, true},
        {{"\xff\xfe"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.args.empty() ? std::string("no arguments") : c.args.back()) +
                     (c.setting ? " with start_minimized" : ""));
        // A new bed and device for each case, because recorded window operations add up and the
        // settings file would carry over.
        Bed bed;
        Device d(bed.runtime, "D", nullptr, testing::fast_core_timings(), c.args);
        if (c.setting) {
            Settings s;
            s.start_minimized = true;
            // Must be written before start(), which decides from it whether the main window is
            // hidden.
            ASSERT_TRUE(write_settings_file(d.data_dir() / "settings.json", s));
        }
        ASSERT_TRUE(d.start());
        EXPECT_EQ(hid_main(d), c.hidden);
    }
}

TEST(SetupHook, KeyStoreFallbackUnresolvableServerAndUnusableSettings) {
    {
        Bed bed;
        Device d(bed.runtime, "D", nullptr, testing::fast_core_timings());
        // A plain file at this path keeps the identity folder from being created, so the OS-backed
        // store cannot be set up and the start falls back to the volatile one.
        write_file(d.data_dir() / "identity", "a file where the folder belongs");
        // Has to exist before start(), since the warning is logged during it.
        testing::LogLines log("kestavon_desktop_lib");
        const auto started = d.start();
        ASSERT_TRUE(started) << started.error();
        EXPECT_NE(log.text().find("kein OS-Schlüsselspeicher, Identität flüchtig error="), std::string::npos);
        EXPECT_EQ(json::parse(d.dispatch("core_status", "{}").json)["key_store"], "volatile");
    }
    {
        // No network yet, as at login: the name does not resolve, the program starts.
        Bed bed;
        Device d(bed.runtime, "D", nullptr, testing::fast_core_timings());
        Settings s;
        s.rendezvous_addr = "no-such-host.invalid:21116";
        // 64 hex characters pass the key check, which leaves the host name as the only obstacle.
        s.rendezvous_key_hex = std::string(64, 'a');
        ASSERT_TRUE(write_settings_file(d.data_dir() / "settings.json", s));
        ASSERT_TRUE(d.start());
        const auto status = json::parse(d.dispatch("core_status", "{}").json);
        EXPECT_EQ(status["rendezvous"], "no-such-host.invalid:21116");
        // Null, not false: the server is configured, but no online state has been reported for it.
        EXPECT_EQ(status["rendezvous_online"], nullptr);
    }
    {
        Bed bed;
        Device d(bed.runtime, "D", nullptr, testing::fast_core_timings());
        Settings s;
        s.rendezvous_addr = "127.0.0.1:21116";
        // Three characters instead of 64. A malformed key stops the start with a message, whereas
        // the unresolvable name above does not.
        s.rendezvous_key_hex = "abc";
        ASSERT_TRUE(write_settings_file(d.data_dir() / "settings.json", s));
        const auto started = d.start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), "Serverschlüssel muss 64 Hex-Zeichen haben");
    }
    {
        Bed bed;
        Device d(bed.runtime, "D", nullptr, testing::fast_core_timings());
        auto store = std::make_shared<FlakyKeyStore>();
        // Far more failures than one start should use up, so repeated reads would fail as well.
        store->failing_loads = 1000;
        // This store can be chosen but not read. Such a failure ends the start with an identity
        // error; there is no fallback to a volatile store as in the first block, which would give
        // the device a different identity.
        d.config.choose_key_store = [store](const identity::EnvLookup&) {
            return std::pair<std::string, std::shared_ptr<identity::KeyStore>>("os", store);
        };
        const auto started = d.start();
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().starts_with("identity: ")) << started.error();
    }
}

TEST(SettingsSave, RestartsTheCoreWithTheNewSettingsAndANewBridge) {
    Bed bed;
    const auto* server = bed.with_server();
    Device d(bed.runtime, "D", nullptr, testing::fast_core_timings());
    ASSERT_TRUE(d.start());
    EXPECT_EQ(d.running_cores(), 1u);

    Settings s;
    // The surrounding spaces tell the two copies apart: the settings file and settings_get keep
    // the name as entered, while the key store holds it trimmed.
    s.device_name = "  Büro  ";
    s.rendezvous_addr = net::socket_addr_text(server->address());
    const auto key = server->public_key();
    s.rendezvous_key_hex = rt::hex_lower(std::span<const std::uint8_t>(key));
    const auto saved = d.dispatch("settings_save", json{{"settings", json::parse(settings_to_json(s).dump())}}.dump());
    ASSERT_TRUE(saved.resolved) << saved;
    EXPECT_EQ(saved.json, "null");
    // Two discovery states but one running core: the save started a second core and the first one
    // was stopped.
    EXPECT_EQ(d.mdns_states->size(), 2u);
    EXPECT_EQ(d.running_cores(), 1u);
    EXPECT_EQ(read_file(d.data_dir() / "settings.json"), settings_file_text(s));
    // No temporary file may remain next to the settings after a completed save.
    EXPECT_FALSE(std::filesystem::exists(d.data_dir() / "settings.tmp"));
    EXPECT_EQ(d.dispatch("settings_get", "{}").json, settings_to_json(s).dump());
    EXPECT_EQ(*d.state()->key_store_handle->load_device_name(), std::optional<std::string>("Büro"));
    // The name peers are told, as the key store keeps it.
    EXPECT_EQ(json::parse(d.dispatch("core_status", "{}").json)["device_name"], "Büro");

    // The new core's events reach the page: it goes online with the server.
    EXPECT_TRUE(d.shell->wait_for_emits(
        [](const auto& emits) {
            return std::any_of(emits.begin(), emits.end(), [](const auto& e) {
                return e.event == "core://event" && e.payload.find(R"("type":"rendezvous","online":true)") !=
                                                        std::string::npos;
            });
        },
        10s));
    // The ID is compared again at the end of the test, after the server has been removed from the
    // settings, to show that it survives a restart.
    const std::string id = d.register_id();
    EXPECT_EQ(json::parse(d.dispatch("core_status", "{}").json)["device_id"], id);
    EXPECT_TRUE(eventually(
        [&] { return json::parse(d.dispatch("core_status", "{}").json)["rendezvous_state"] == "online"; }));

    // Refused before anything is written.
    const auto before = read_file(d.data_dir() / "settings.json");
    // The address lacks a port. The unchanged file and the discovery count of still 2 show that
    // the refusal comes before both the write and the restart.
    const auto bad = d.dispatch("settings_save", R"({"settings":{"rendezvous_addr":"nohost","rendezvous_key_hex":"00"}})");
    EXPECT_EQ(bad.json, R"j({"code":"settings","message":"Rendezvous-Adresse „nohost“ ungültig (erwartet Host:Port)"})j");
    EXPECT_EQ(read_file(d.data_dir() / "settings.json"), before);
    EXPECT_EQ(d.mdns_states->size(), 2u);

    // An empty record: LAN only, and the device keeps its identity. A name
    // cleared in the settings is not cleared for the peers, who keep being
    // told the stored one, and so is the status.
    ASSERT_TRUE(d.dispatch("settings_save", R"({"settings":{}})").resolved);
    const auto status = json::parse(d.dispatch("core_status", "{}").json);
    EXPECT_EQ(status["rendezvous"], nullptr);
    EXPECT_EQ(status["rendezvous_state"], nullptr);
    EXPECT_EQ(status["device_id"], id);
    EXPECT_EQ(status["device_name"], "Büro");
    EXPECT_EQ(d.running_cores(), 1u);
}

TEST(SettingsSave, OverlappingSavesLeaveExactlyOneCoreRunning) {
    Bed bed;
    Device d(bed.runtime, "D", nullptr, testing::fast_core_timings());
    ASSERT_TRUE(d.start());
    // Atomic because the replies may arrive on runtime threads while the test thread polls.
    std::atomic<int> answered{0};
    std::atomic<int> resolved{0};
    for (int k = 0; k < 3; ++k) {
        // send() does not wait for the answer, so the three saves can overlap. The callback refers
        // to the locals above, which therefore have to outlive the replies.
        d.send("settings_save", R"({"settings":{"device_name":"N)" + std::to_string(k) + R"("}})",
               [&](bool ok, std::string) {
                   // Counted before answered, so once the test sees three answers the number of
                   // resolved ones is final too.
                   resolved += ok;
                   ++answered;
               });
    }
    ASSERT_TRUE(eventually([&] { return answered == 3; }, 30s));
    EXPECT_EQ(resolved, 3);
    // One core from the start and one for each of the three saves: the saves are carried out one
    // by one, not merged, and each replaced core is stopped.
    EXPECT_EQ(d.mdns_states->size(), 4u);
    EXPECT_EQ(d.running_cores(), 1u);
    EXPECT_TRUE(d.dispatch("core_status", "{}").resolved);
}

TEST(SettingsSave, AFailedRestartBringsBackACoreWithThePreviousSettings) {
    Bed bed;
    Device d(bed.runtime, "D", nullptr, testing::fast_core_timings());
    auto store = std::make_shared<FlakyKeyStore>();
    d.config.choose_key_store = [store](const identity::EnvLookup&) {
        return std::pair<std::string, std::shared_ptr<identity::KeyStore>>("volatile", store);
    };
    ASSERT_TRUE(d.start());
    // The new core's start fails; the next one, with the previous settings, works.
    store->failing_loads = 1;
    const auto a = d.dispatch("settings_save", R"({"settings":{"device_name":"Neu"}})");
    EXPECT_FALSE(a.resolved);
    EXPECT_TRUE(json::parse(a.json)["message"].get<std::string>().starts_with("identity: ")) << a;
    EXPECT_EQ(json::parse(a.json)["code"], "core");
    EXPECT_EQ(d.running_cores(), 1u);
    // The first core and the restored one. The failed core adds no entry, because its key read
    // fails before discovery begins.
    EXPECT_EQ(d.mdns_states->size(), 2u);
    EXPECT_TRUE(d.dispatch("core_status", "{}").resolved);
    // The restored core runs with the previous settings and settings_get reports those, but the
    // file is not rolled back: it was written before the restart and keeps the new name.
    EXPECT_EQ(json::parse(d.dispatch("settings_get", "{}").json)["device_name"], nullptr);
    EXPECT_NE(read_file(d.data_dir() / "settings.json").find("\"Neu\""), std::string::npos);
}

TEST(AccessPassword, SetReplaceAndRemove) {
    Bed bed;
    Device d(bed.runtime, "D", nullptr, testing::fast_core_timings());
    ASSERT_TRUE(d.start());
    const auto has_password = [&] { return json::parse(d.dispatch("core_status", "{}").json)["has_access_password"]; };
    // The cases share one device and run in order, so has_after also depends on the rows before
    // it.
    struct Case {
        std::string args;
        std::string answer;  // "null" or the error record
        bool has_after;
    };
    const std::string too_short = R"({"code":"password_too_short","message":"Das Zugriffspasswort braucht mindestens 8 Zeichen"})";
    // Length is counted in code points. The four emoji are 8 UTF-16 units and 16 bytes but only 4
    // code points, so they are refused; the eight umlauts and accented letters pass. A refusal
    // leaves the earlier password in place, which is why has_after stays true there. A missing,
    // null or empty password removes it, while eight spaces are a valid one.
    const std::vector<Case> cases = {
        {R"({})", "null", false},
        {R"({"password":"1234567"})", too_short, false},
        {R"({"password":"12345678"})", "null", true},
        {R"({"password":"\ud83d\ude00\ud83d\ude00\ud83d\ude00\ud83d\ude00"})", too_short, true},
        {R"({"password":"äöüßÄÖÜé"})", "null", true},
        {R"({"password":"        "})", "null", true},
        {R"({"password":""})", "null", false},
        {R"({"password":"abcdefgh"})", "null", true},
        {R"({"password":null})", "null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(d.dispatch("access_password_set", c.args).json, c.answer);
        EXPECT_EQ(has_password(), c.has_after);
    }
    ASSERT_EQ(d.dispatch("access_password_set", R"({"password":"        "})").json, "null");
    const auto stored = d.state()->key_store_handle->load_secret(identity::kAccessPasswordSecret);
    // Two layers: the read has to succeed, and it has to have found a secret.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(std::string((*stored)->begin(), (*stored)->end()), "        ") << "not trimmed";
}

TEST(InstallCommands, InstallLocalStopsTheCoreInstallsAndEndsTheProgramWithCodeZero) {
    Bed bed;
    auto timings = testing::fast_core_timings();
    Device d(bed.runtime, "D", nullptr, timings);
    const auto program = d.dir_.path() / "dl" / "kestavon";
    write_file(program, "#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\n");
    ::chmod(program.c_str(), 0755);
    // Set before start() so that the install and autostart commands work with the script's path
    // and not with the test binary's.
    d.config.install = InstallContext{d.config.env, std::filesystem::canonical(program)};
    // Shortens the delay between the install answer and the program's exit, which the 5 s wait
    // below has to cover.
    d.config.timings.exit_after_install = 50ms;
    ASSERT_TRUE(d.start());

    const auto status = json::parse(d.dispatch("install_status", "{}").json);
    EXPECT_EQ(status["installed"], false);
    EXPECT_EQ(status["portable"], true) << "KESTAVON_DATA_DIR is set";
    EXPECT_EQ(d.dispatch("autostart_set", R"({"enabled":true})").json, "true");
    EXPECT_EQ(json::parse(d.dispatch("install_status", "{}").json)["autostart"], true);
    EXPECT_EQ(d.dispatch("autostart_set", R"({"enabled":false})").json, "false");
    // Switching off twice gives the same answer, so removing an autostart entry that is already
    // gone is not an error.
    EXPECT_EQ(d.dispatch("autostart_set", R"({"enabled":false})").json, "false");

    const auto installed = d.dispatch("install_local", R"({"autostart":true})");
    ASSERT_TRUE(installed.resolved) << installed;
    const auto target = d.home() / ".local" / "lib" / "kestavon" / "kestavon";
    EXPECT_EQ(installed.json, json(target.string()).dump());
    EXPECT_EQ(d.running_cores(), 0u) << "the running copy's core is stopped";
    EXPECT_TRUE(d.shell->wait_for_exit(5s));
    // Exactly one exit request, with code 0.
    EXPECT_EQ(d.shell->exits(), std::vector<int>{0});
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(target.parent_path() / "started"); }));
    // Autostart was switched off above, so this entry comes from the autostart flag passed to
    // install_local.
    EXPECT_TRUE(std::filesystem::exists(d.home() / ".config" / "autostart" / "kestavon.desktop"));
    // The data folder was carried over into the installed copy's.
    EXPECT_TRUE(std::filesystem::exists(d.home() / ".local" / "share" / "KESTAVON" / "identity"));
}

TEST(InstallCommands, AFailedInstallationAnswersItsErrorAndStartsTheCoreAgain) {
    Bed bed;
    Device d(bed.runtime, "D", nullptr, testing::fast_core_timings());
    // Without a program path there is nothing to copy, so the installation fails and autostart_set
    // is refused for the same reason.
    d.config.install = InstallContext{d.config.env, std::nullopt};
    ASSERT_TRUE(d.start());
    const auto failed = d.dispatch("install_local", R"({"autostart":false})");
    EXPECT_EQ(failed.json, R"({"code":"install","message":"EXE-Pfad unbekannt"})");
    // After the failure the device has to be usable again: one core running, status answered and
    // no exit requested.
    EXPECT_EQ(d.running_cores(), 1u);
    EXPECT_TRUE(d.dispatch("core_status", "{}").resolved);
    EXPECT_TRUE(d.shell->exits().empty());
    EXPECT_EQ(d.dispatch("autostart_set", R"({"enabled":true})").json,
              R"({"code":"autostart","message":"EXE-Pfad unbekannt"})");
}

}  // namespace
}  // namespace kestavon::desktop
