#pragma once
// QUIC engines joined by a SimNetwork and run on virtual time, the way their
// driver runs them on real time: deliver what arrived, run what is due, one
// write pass each, send what they wrote, hand their events to the test. Time
// jumps straight to the next arrival or expiry, so a 15 s idle timeout takes
// microseconds, and a run with the same seed repeats exactly (the engines'
// own random numbers aside, which change bytes but not sizes or times).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/quic/engine/engine.h"
#include "support/net/sim/sim_network.h"

namespace kestavon::testsupport {

class EngineNet {
public:
    struct Node {
        Address address;
        std::unique_ptr<net::quic::Engine> engine;
        // Every event the engine reported and no handler consumed; tests
        // look here or take them.
        std::vector<net::quic::Event> events;
        std::vector<std::string> notices;
        // Called for each event as it comes (may issue commands); the event
        // is kept in `events` too unless it returns true.
        std::function<bool(const net::quic::Event&)> on_event;
        std::shared_ptr<const net::TlsConfig> server_tls;
        std::shared_ptr<const net::TransportConfig> transport;
        net::quic::EngineLimits limits;
        bool silent = false;  // takes in and sends out nothing (a vanished host)
    };

    explicit EngineNet(std::uint64_t seed, Timestamp start = 1'000'000'000);

    SimNetwork& network() { return network_; }
    Timestamp now() const { return now_; }

    Node& add(Address address, std::shared_ptr<const net::TlsConfig> server_tls,
              std::shared_ptr<const net::TransportConfig> transport, net::quic::EngineLimits limits = {});
    // The node's host lost its state and came back: a fresh engine (new
    // keys, no connections) at the same address. The old one goes without a
    // word.
    void restart(Node& node);

    // Runs until `done()` holds (checked whenever the engines are idle at one
    // instant; it may issue commands, which go out at that instant) or
    // `limit` of virtual time has passed; returns whether it held.
    bool run_until(const std::function<bool()>& done, std::chrono::nanoseconds limit);
    void run_for(std::chrono::nanoseconds d);

    // Events of a kind the node saw (and kept) for a connection, taken out.
    bool take(Node& node, net::quic::EventKind kind, net::quic::ConnId conn = 0);

private:
    // Write passes and events until no node has anything more to say at
    // this instant; whether anything was said.
    bool settle();
    Node* node_at(const Address& a);

    SimNetwork network_;
    Timestamp now_;
    std::deque<Node> nodes_;
};

}  // namespace kestavon::testsupport
