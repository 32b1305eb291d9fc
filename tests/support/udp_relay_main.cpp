// The test UDP relay as a program, for trying the relay path by hand on
// loopback or inside a test's network namespace.
//
//   kestavon_udp_relay [--listen ADDR:PORT] [--server-key HEX64]
//
// Prints one line "listening ADDR:PORT" once it receives, then relays until
// SIGINT or SIGTERM. With --server-key only tokens signed by that rendezvous
// server are admitted.

#include <asio/signal_set.hpp>

#include <future>
#include <iostream>
#include <string>

#include "networking/socket_addr_text.h"
#include "runtime/runtime.h"
#include "support/hex_key.h"
#include "support/udp_relay.h"

namespace {

using namespace kestavon;

int usage(const char* why) {
    std::cerr << why << "\nusage: kestavon_udp_relay [--listen ADDR:PORT] [--server-key HEX64]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    testsupport::UdpRelay::Config config;
    config.bind = *net::parse_socket_addr("127.0.0.1:21117");
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return usage(("missing value for " + flag).c_str());
        const std::string value = argv[++i];
        if (flag == "--listen") {
            auto a = net::parse_socket_addr(value);
            if (!a) return usage("--listen wants an address literal with port");
            config.bind = *a;
        } else if (flag == "--server-key") {
            auto key = testsupport::key_from_hex(value);
            if (!key) return usage("--server-key wants 64 hex digits");
            config.server_key = *key;
        } else {
            return usage(("unknown option " + flag).c_str());
        }
    }

    rt::Runtime runtime(rt::RuntimeOptions{1, 1});
    auto relay = testsupport::UdpRelay::start(runtime.executor(), config);
    if (!relay) {
        std::cerr << "cannot start: " << relay.error() << "\n";
        return 1;
    }
    std::cout << "listening " << net::socket_addr_text((*relay)->address()) << std::endl;

    std::promise<void> stop;
    asio::signal_set signals(runtime.io_context(), SIGINT, SIGTERM);
    signals.async_wait([&stop](std::error_code, int) { stop.set_value(); });
    stop.get_future().wait();
    (*relay)->stop();
    return 0;
}
