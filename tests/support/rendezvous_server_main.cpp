// The test rendezvous server as a program, for trying the client by hand on
// loopback or inside a test's network namespace.
//
//   kestavon_rendezvous_server [--listen ADDR:PORT] [--seed HEX64] [--relay ADDR:PORT]
//                              [--punch-delay-ms N]
//
// Prints one line "listening ADDR:PORT KEYHEX" once it accepts connections
// (KEYHEX is the public key clients pin), then serves until SIGINT or SIGTERM.
// Without --seed the server key is new on every start.

#include <asio/signal_set.hpp>

#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <string>

#include "networking/socket_addr_text.h"
#include "runtime/runtime.h"
#include "support/hex_key.h"
#include "support/rendezvous_server.h"

namespace {

using namespace kestavon;

int usage(const char* why) {
    std::cerr << why
              << "\nusage: kestavon_rendezvous_server [--listen ADDR:PORT] [--seed HEX64] "
                 "[--relay ADDR:PORT] [--punch-delay-ms N]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    testsupport::RendezvousServer::Config config;
    config.bind = *net::parse_socket_addr("127.0.0.1:21116");
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return usage(("missing value for " + flag).c_str());
        const std::string value = argv[++i];
        if (flag == "--listen") {
            auto a = net::parse_socket_addr(value);
            if (!a) return usage("--listen wants an address literal with port");
            config.bind = *a;
        } else if (flag == "--seed") {
            auto seed = testsupport::key_from_hex(value);
            if (!seed) return usage("--seed wants 64 hex digits");
            config.key = identity::DeviceKey::from_seed(*seed);
        } else if (flag == "--relay") {
            config.options.relay_addr = value;
        } else if (flag == "--punch-delay-ms") {
            config.options.punch_delay = std::chrono::milliseconds(std::strtol(value.c_str(), nullptr, 10));
        } else {
            return usage(("unknown option " + flag).c_str());
        }
    }

    rt::Runtime runtime(rt::RuntimeOptions{2, 1});
    auto server = testsupport::RendezvousServer::start(runtime.executor(), config);
    if (!server) {
        std::cerr << "cannot start: " << server.error().message() << "\n";
        return 1;
    }
    std::cout << "listening " << net::socket_addr_text((*server)->address()) << " "
              << testsupport::key_hex((*server)->public_key()) << std::endl;

    std::promise<void> stop;
    asio::signal_set signals(runtime.io_context(), SIGINT, SIGTERM);
    signals.async_wait([&stop](std::error_code, int) { stop.set_value(); });
    stop.get_future().wait();
    server->reset();
    return 0;
}
