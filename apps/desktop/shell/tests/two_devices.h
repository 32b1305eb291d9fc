#pragma once
// Two desktop programs in one process, each with its own window system
// (recording), data folder, key store, fake platform backend and fake mDNS
// facility, started through the real setup hook against the test rendezvous
// server on loopback. Commands go through dispatch(name, json) on the real
// dispatcher.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/base/socket_addr_text.h"
#include "runtime/hex.h"
#include "shell/desktop_app.h"
#include "shell/settings_file.h"
#include "shell_bed.h"
#include "support/general/eventually.h"
#include "support/net/fake_mdns_facility.h"
#include "support/net/rendezvous_server.h"
#include "support/remote/fake_backend.h"

namespace kestavon::desktop::testing {

using testsupport::eventually;

// Every limit the tests may wait on, shrunk.
inline core::Timings fast_core_timings() {
    core::Timings t;
    t.net.idle_timeout = 4s;
    t.net.keep_alive = 1s;
    t.net.handshake_timeout = 3s;
    t.net.close_grace = 300ms;
    t.net.rendezvous_exchange = 2s;
    t.net.punch_race = 1500ms;
    t.net.relay_reply_wait = 120ms;
    t.net.relay_bind_total = 2s;
    t.net.relay_accept = 1500ms;
    t.shutdown_drain = 1s;
    return t;
}

class Device {
public:
    Device(rt::Runtime& runtime, const std::string& name, const testsupport::RendezvousServer* server,
           core::Timings timings, std::vector<std::string> args = {})
        : runtime_(runtime), name_(name) {
        home_ = dir_.path() / "home";
        data_ = dir_.path() / "data";
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(data_);
        if (server) {
            Settings s;
            s.rendezvous_addr = net::socket_addr_text(server->address());
            const auto key = server->public_key();
            s.rendezvous_key_hex = rt::hex_lower(std::span<const std::uint8_t>(key));
            EXPECT_TRUE(write_settings_file(data_ / "settings.json", s));
        }
        config.shell = shell;
        config.args = std::move(args);
        vars = {{"HOME", home_.string()}, {"KESTAVON_DATA_DIR", data_.string()}, {"COMPUTERNAME", name}};
        config.env = env_of(vars);
        config.host_name = [] { return std::optional<std::string>(); };
        config.make_backend = [this] { return backend; };
        config.make_mdns = [mdns = mdns_states]() -> rt::Result<std::unique_ptr<net::MdnsFacility>, net::MdnsError> {
            auto state = std::make_shared<testsupport::FakeMdnsState>();
            mdns->push_back(state);
            return std::unique_ptr<net::MdnsFacility>(std::make_unique<testsupport::FakeMdnsFacility>(state));
        };
        config.core_timings = timings;
        config.install = InstallContext{config.env, std::nullopt};
    }

    // The setup hook, as the window system runs it when its loop is ready.
    rt::Result<void, std::string> start() {
        app = std::make_unique<DesktopApp>(runtime_, config);
        return app->on_ready();
    }

    Answer dispatch(const std::string& name, const std::string& args_json, std::chrono::milliseconds limit = 20s) {
        return answer_of([&](CommandReply reply) { app->on_command(name, args_json, std::move(reply)); }, limit);
    }
    // Sends a call without waiting; its answer arrives in `into`.
    void send(const std::string& name, const std::string& args_json, std::function<void(bool, std::string)> into) {
        app->on_command(name, args_json, std::move(into));
    }

    std::shared_ptr<AppState> state() const { return app->context()->state(); }
    // The device ID, registering for one.
    std::string register_id() {
        const auto a = dispatch("core_register", "{}");
        EXPECT_TRUE(a.resolved) << a;
        return a.resolved ? nlohmann::json::parse(a.json).get<std::string>() : std::string();
    }
    // The cores started so far whose mDNS facility was not shut down.
    std::size_t running_cores() const {
        std::size_t n = 0;
        for (const auto& s : *mdns_states) {
            const auto calls = s->calls_copy();
            n += std::find(calls.begin(), calls.end(), "shutdown") == calls.end();
        }
        return n;
    }

    const std::filesystem::path& data_dir() const { return data_; }
    const std::filesystem::path& home() const { return home_; }

    TempDir dir_;
    std::filesystem::path home_, data_;
    std::shared_ptr<testsupport::RecordingShell> shell = std::make_shared<testsupport::RecordingShell>();
    std::shared_ptr<testsupport::FakeBackend> backend = std::make_shared<testsupport::FakeBackend>();
    std::shared_ptr<std::vector<std::shared_ptr<testsupport::FakeMdnsState>>> mdns_states =
        std::make_shared<std::vector<std::shared_ptr<testsupport::FakeMdnsState>>>();
    std::map<std::string, std::string> vars;
    DesktopConfig config;
    std::unique_ptr<DesktopApp> app;

private:
    rt::Runtime& runtime_;
    std::string name_;
};

// The rendezvous server and two devices on it, both started.
class TwoDevices {
public:
    explicit TwoDevices(core::Timings timings = fast_core_timings()) {
        testsupport::RendezvousServer::Config config;
        config.timings = timings.net;
        config.options.punch_delay = 300ms;
        auto s = testsupport::RendezvousServer::start(runtime.executor(), std::move(config));
        if (!s) throw std::runtime_error(s.error().message());
        server = std::move(*s);
        a = std::make_unique<Device>(runtime, "Gerät-A", server.get(), timings);
        b = std::make_unique<Device>(runtime, "Gerät-B", server.get(), timings);
        if (auto r = a->start(); !r) throw std::runtime_error("A: " + r.error());
        if (auto r = b->start(); !r) throw std::runtime_error("B: " + r.error());
    }
    ~TwoDevices() {
        runtime.stop();
        runtime.join();
    }

    rt::Runtime runtime{rt::RuntimeOptions{4, 2}};
    std::shared_ptr<testsupport::RendezvousServer> server;
    std::unique_ptr<Device> a, b;
};

}  // namespace kestavon::desktop::testing
