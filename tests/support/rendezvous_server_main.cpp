// The test rendezvous server as a program, for trying the client by hand on
// loopback or inside a test's network namespace.
//
//   kestavon_rendezvous_server [--listen ADDR:PORT] [--seed HEX64] [--relay ADDR:PORT]
//                              [--punch-delay-ms N]
//
// Prints one line "listening ADDR:PORT KEYHEX" once it accepts connections
// (KEYHEX is the public key clients pin), then serves until SIGINT or SIGTERM.
// Without --seed the server key is new on every start.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "net/base/socket_addr_text.h"
#include "runtime/runtime.h"
#include "runtime/hex.h"
#include "support/rendezvous_server.h"
#include "support/server_program.h"
#include "identity/crypto_start.h"

using namespace kestavon;

int main(int argc, char** argv) {
    if (!kestavon::identity::start_crypto()) {
        std::fputs("libsodium could not be initialised\n", stderr);
        return 1;
    }
    testsupport::RendezvousServer::Config config;
    config.bind = *net::parse_socket_addr("127.0.0.1:21116");
    const bool parsed = testsupport::parse_options(
        argc, argv,
        "kestavon_rendezvous_server [--listen ADDR:PORT] [--seed HEX64] [--relay ADDR:PORT] [--punch-delay-ms N]",
        [&](const std::string& flag, const std::string& value) -> std::optional<std::string> {
            if (flag == "--listen") {
                auto a = net::parse_socket_addr(value);
                if (!a) return "--listen wants an address literal with port";
                config.bind = *a;
            } else if (flag == "--seed") {
                auto seed = rt::array_from_hex<32>(value);
                if (!seed) return "--seed wants 64 hex digits";
                config.key = identity::DeviceKey::from_seed(*seed);
            } else if (flag == "--relay") {
                config.options.relay_addr = value;
            } else if (flag == "--punch-delay-ms") {
                config.options.punch_delay = std::chrono::milliseconds(std::strtol(value.c_str(), nullptr, 10));
            } else {
                return "unknown option " + flag;
            }
            return std::nullopt;
        });
    if (!parsed) return 2;

    rt::Runtime runtime(rt::RuntimeOptions{2, 1});
    auto server = testsupport::RendezvousServer::start(runtime.executor(), config);
    if (!server) {
        std::cerr << "cannot start: " << server.error().message() << "\n";
        return 1;
    }
    std::cout << "listening " << net::socket_addr_text((*server)->address()) << " "
              << rt::hex_lower((*server)->public_key()) << std::endl;

    testsupport::wait_for_stop_signal(runtime.io_context());
    server->reset();
    return 0;
}
