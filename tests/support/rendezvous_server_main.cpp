// The test rendezvous server as a program, for trying the client by hand on
// loopback or inside a test's network namespace.
//
//   kestavon_rendezvous_server [--listen ADDR:PORT] [--seed HEX64 | --seed-file FILE]
//                              [--relay ADDR:PORT] [--punch-delay-ms N] [--state FILE]
//                              [--port-wait-ms N]
//
// Prints one line "listening ADDR:PORT KEYHEX" once it accepts connections
// (KEYHEX is the public key clients pin), then serves until SIGINT or SIGTERM.
// Without --seed or --seed-file (the 64 hex digits in a file, kept out of the
// process list) the server key is new on every start.
//
// With --state the devices registered (ID and key) are kept in FILE and
// survive a restart; without it they live in memory only. A FILE that is
// damaged or not this server's is moved aside (the message names where), and
// the server starts with an empty one. A port that is still taken (a server
// that is stopping) is tried again for --port-wait-ms (5000) before giving up.

#include <sodium.h>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "identity/crypto_start.h"
#include "net/base/socket_addr_text.h"
#include "runtime/hex.h"
#include "runtime/runtime.h"
#include "support/general/server_program.h"
#include "support/net/rendezvous_server.h"

using namespace kestavon;

namespace {

using Clock = std::chrono::steady_clock;

// Opens the state file; a server that is still stopping may hold it until
// `give_up`.
rt::Result<std::unique_ptr<testsupport::RendezvousStateFile>, testsupport::StateFileError> open_when_free(
    const std::filesystem::path& path, Clock::time_point give_up) {
    auto opened = testsupport::RendezvousStateFile::open(path);
    if (opened || opened.error().kind() != testsupport::StateFileError::Kind::InUse) return opened;
    std::cerr << "state file " << path.string() << " is held by another process, waiting for it\n";
    while (!opened && opened.error().kind() == testsupport::StateFileError::Kind::InUse &&
           Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        opened = testsupport::RendezvousStateFile::open(path);
    }
    return opened;
}

// The state file, or a fresh one in its place when it was refused; none when
// it cannot be used at all (the reason is printed).
std::shared_ptr<testsupport::RendezvousStateFile> open_state(const std::filesystem::path& path,
                                                             Clock::time_point give_up) {
    auto opened = open_when_free(path, give_up);
    if (!opened && opened.error().kind() == testsupport::StateFileError::Kind::Refused) {
        auto aside = testsupport::set_aside_state_file(path);
        if (!aside) {
            std::cerr << "cannot start: state file " << path.string() << ": " << opened.error().message()
                      << "; cannot move it aside: " << aside.error().message() << "\n";
            return nullptr;
        }
        std::cerr << "state file " << path.string() << " refused (" << opened.error().message()
                  << "), moved aside to " << aside->string()
                  << "; starting with an empty registry: devices must register again\n";
        opened = testsupport::RendezvousStateFile::open(path);
    }
    if (!opened) {
        std::cerr << "cannot start: state file " << path.string() << ": " << opened.error().message() << "\n";
        return nullptr;
    }
    std::cerr << "state file " << path.string() << ": " << (*opened)->devices().size() << " devices\n";
    return std::shared_ptr<testsupport::RendezvousStateFile>(std::move(*opened));
}

// The seed in a file, as 64 hex digits and an optional line end: a seed on
// the command line could be read by every local user from the process list.
std::optional<std::array<std::uint8_t, 32>> seed_from_file(const std::string& path) {
    std::ifstream in(path);
    // One byte more than a seed and its line end: a longer file is refused.
    std::string text(66, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() == 65 && text.back() == '\n') text.pop_back();
    auto seed = text.size() == 64 ? rt::array_from_hex<32>(text) : std::nullopt;
    sodium_memzero(text.data(), text.size());
    return seed;
}

// Whether binding `at` fails only because another socket has it.
bool port_taken(asio::io_context& io, const asio::ip::udp::endpoint& at) {
    asio::ip::udp::socket probe(io);
    std::error_code ec;
    probe.open(at.protocol(), ec);
    if (!ec) probe.bind(at, ec);
    return ec == asio::error::address_in_use;
}

}  // namespace

int main(int argc, char** argv) {
    if (!kestavon::identity::start_crypto()) {
        std::fputs("libsodium could not be initialised\n", stderr);
        return 1;
    }
    testsupport::RendezvousServer::Config config;
    config.bind = *net::parse_socket_addr("127.0.0.1:21116");
    std::optional<std::filesystem::path> state_path;
    std::chrono::milliseconds port_wait{5'000};
    const bool parsed = testsupport::parse_options(
        argc, argv,
        "kestavon_rendezvous_server [--listen ADDR:PORT] [--seed HEX64 | --seed-file FILE] "
        "[--relay ADDR:PORT] [--punch-delay-ms N] [--state FILE] [--port-wait-ms N]",
        [&](const std::string& flag, const std::string& value) -> std::optional<std::string> {
            if (flag == "--listen") {
                auto a = net::parse_socket_addr(value);
                if (!a) return "--listen wants an address literal with port";
                config.bind = *a;
            } else if (flag == "--seed") {
                auto seed = rt::array_from_hex<32>(value);
                if (!seed) return "--seed wants 64 hex digits";
                config.key = identity::DeviceKey::from_seed(*seed);
            } else if (flag == "--seed-file") {
                auto seed = seed_from_file(value);
                if (!seed) return "--seed-file wants a file holding 64 hex digits";
                config.key = identity::DeviceKey::from_seed(*seed);
                sodium_memzero(seed->data(), seed->size());
            } else if (flag == "--relay") {
                config.options.relay_addr = value;
            } else if (flag == "--punch-delay-ms") {
                config.options.punch_delay = std::chrono::milliseconds(std::strtol(value.c_str(), nullptr, 10));
            } else if (flag == "--state") {
                if (value.empty()) return "--state wants a file name";
                state_path = value;
            } else if (flag == "--port-wait-ms") {
                char* end = nullptr;
                const long ms = std::strtol(value.c_str(), &end, 10);
                if (value.empty() || *end != '\0' || ms < 0)
                    return "--port-wait-ms wants a number of milliseconds";
                port_wait = std::chrono::milliseconds(ms);
            } else {
                return "unknown option " + flag;
            }
            return std::nullopt;
        });
    if (!parsed) return 2;

    // A server that was just stopped may still hold the port and the state
    // file while it closes its connections. The port is not shared
    // (SO_REUSEADDR would let two UDP servers split one port's datagrams
    // between them): both are waited for.
    const auto give_up = Clock::now() + port_wait;
    if (state_path) {
        config.state = open_state(*state_path, give_up);
        if (!config.state) return 1;
    }

    rt::Runtime runtime(rt::RuntimeOptions{2, 1});
    if (port_taken(runtime.io_context(), config.bind)) {
        std::cerr << net::socket_addr_text(config.bind) << " is still taken, waiting up to "
                  << port_wait.count() << " ms for it\n";
        while (port_taken(runtime.io_context(), config.bind) && Clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto server = testsupport::RendezvousServer::start(runtime.executor(), config);
    if (!server) {
        std::cerr << "cannot start on " << net::socket_addr_text(config.bind) << ": "
                  << server.error().message() << "\n";
        return 1;
    }
    testsupport::StopSignals stop(runtime.io_context());
    std::cout << "listening " << net::socket_addr_text((*server)->address()) << " "
              << rt::hex_lower((*server)->public_key()) << std::endl;

    stop.wait();
    server->reset();
    return 0;
}
