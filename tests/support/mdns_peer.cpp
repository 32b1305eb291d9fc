// A LAN discovery peer that tests run inside a network namespace: it
// announces itself on the namespace's avahi daemon and answers commands on
// standard input, one line each:
//   list                 every device in its table, one "device ..." line each, then "end"
//   reannounce ID|-      publishes the record again with that device ID (or none), then "ok"
//   find ID              "found KEYHEX" or "none" (with the settling wait)
//   stop                 withdraws the record and stops the facility, then "ok"
// It exits at the end of its input.
//
// Usage: kestavon_mdns_peer KEYHEX NAMEHEX ID|- PORT OS

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "net/discovery/avahi/avahi_discovery.h"
#include "runtime/hex.h"
#include "identity/crypto_start.h"

namespace {

using namespace kestavon;

std::optional<std::uint64_t> id_arg(const std::string& text) {
    if (text == "-") return std::nullopt;
    return std::stoull(text);
}

void print_device(const net::LanDevice& d) {
    std::string addrs;
    for (const auto& a : d.addrs) {
        if (!addrs.empty()) addrs += ",";
        addrs += a.address().to_string() + "#" + std::to_string(a.port());
    }
    std::cout << "device key=" << rt::hex_lower(d.key) << " id=" << (d.id ? std::to_string(*d.id) : "-") << " os=" << d.os
              << " addrs=" << (addrs.empty() ? "-" : addrs) << " name=" << rt::hex_lower(d.name) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    if (!kestavon::identity::start_crypto()) {
        std::fputs("libsodium could not be initialised\n", stderr);
        return 1;
    }
    if (argc != 6) {
        std::cerr << "usage: kestavon_mdns_peer KEYHEX NAMEHEX ID|- PORT OS\n";
        return 2;
    }
    net::LanAnnouncement announcement;
    const auto key = rt::array_from_hex<32>(argv[1]);
    const auto name = rt::bytes_from_hex(argv[2]);
    if (!key || !name) return 2;
    announcement.key = *key;
    announcement.name.assign(name->begin(), name->end());
    announcement.device_id = id_arg(argv[3]);
    announcement.port = static_cast<std::uint16_t>(std::stoi(argv[4]));
    announcement.os = std::stoi(argv[5]);

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    net::Timings timings;
    timings.lan_settle = std::chrono::milliseconds(1500);
    auto opened = net::open_lan_discovery(announcement, announcement.key, io.get_executor(), timings);
    if (!opened) {
        std::cout << "unavailable " << opened.error().message() << std::endl;
    } else {
        std::shared_ptr<net::LanDiscovery> d = std::move(opened).value();
        std::cout << "ready " << d->registered_name() << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "list") {
                for (const auto& device : d->directory().list()) print_device(device);
                std::cout << "end" << std::endl;
            } else if (line.rfind("reannounce ", 0) == 0) {
                announcement.device_id = id_arg(line.substr(11));
                asio::co_spawn(io, d->reannounce(announcement), asio::use_future).get();
                std::cout << "ok" << std::endl;
            } else if (line.rfind("find ", 0) == 0) {
                auto found =
                    asio::co_spawn(io, d->find_by_id(std::stoull(line.substr(5))), asio::use_future).get();
                std::cout << (found ? "found " + rt::hex_lower(found->key) : std::string("none")) << std::endl;
            } else if (line == "stop") {
                d->stop();
                std::cout << "ok" << std::endl;
            }
        }
        d.reset();  // waits for the facility's thread
    }
    guard.reset();
    runner.join();
    return 0;
}
