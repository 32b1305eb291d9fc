// The test UDP relay as a program, for trying the relay path by hand on
// loopback or inside a test's network namespace.
//
//   kestavon_udp_relay [--listen ADDR:PORT] [--server-key HEX64]
//
// Prints one line "listening ADDR:PORT" once it receives, then relays until
// SIGINT or SIGTERM. With --server-key only tokens signed by that rendezvous
// server are admitted.

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "identity/crypto_start.h"
#include "net/base/socket_addr_text.h"
#include "runtime/hex.h"
#include "runtime/runtime.h"
#include "support/general/server_program.h"
#include "support/net/udp_relay.h"

using namespace kestavon;

int main(int argc, char** argv) {
    if (!kestavon::identity::start_crypto()) {
        std::fputs("libsodium could not be initialised\n", stderr);
        return 1;
    }
    testsupport::UdpRelay::Config config;
    config.bind = *net::parse_socket_addr("127.0.0.1:21117");
    const bool parsed = testsupport::parse_options(
        argc, argv, "kestavon_udp_relay [--listen ADDR:PORT] [--server-key HEX64]",
        [&](const std::string& flag, const std::string& value) -> std::optional<std::string> {
            if (flag == "--listen") {
                auto a = net::parse_socket_addr(value);
                if (!a) return "--listen wants an address literal with port";
                config.bind = *a;
            } else if (flag == "--server-key") {
                auto key = rt::array_from_hex<32>(value);
                if (!key) return "--server-key wants 64 hex digits";
                config.server_key = *key;
            } else {
                return "unknown option " + flag;
            }
            return std::nullopt;
        });
    if (!parsed) return 2;

    rt::Runtime runtime(rt::RuntimeOptions{1, 1});
    auto relay = testsupport::UdpRelay::start(runtime.executor(), config);
    if (!relay) {
        std::cerr << "cannot start: " << relay.error() << "\n";
        return 1;
    }
    std::cout << "listening " << net::socket_addr_text((*relay)->address()) << std::endl;

    testsupport::wait_for_stop_signal(runtime.io_context());
    (*relay)->stop();
    return 0;
}
