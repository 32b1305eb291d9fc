/*
 * Runs several QUIC engines against a simulated network on one thread, with a clock that moves
 * only inside run_until(). At one instant, settle() drains each engine's outbox into the network
 * and passes its events to the node's handler or its kept list. Once nothing more happens,
 * run_until() jumps to the earliest arrival or expiry, feeds those back into the engines and
 * settles again.
 */
#include "support/net/sim/engine_net.h"

#include <algorithm>

namespace kestavon::testsupport {

using net::quic::Engine;
using net::quic::kNever;

EngineNet::EngineNet(std::uint64_t seed, Timestamp start) : network_(seed), now_(start) {}

EngineNet::Node& EngineNet::add(Address address, std::shared_ptr<const net::TlsConfig> server_tls,
                                std::shared_ptr<const net::TransportConfig> transport,
                                net::quic::EngineLimits limits) {
    // The deque never moves its elements when it grows at the end, so a Node& handed out earlier
    // stays valid after later add() calls.
    Node& n = nodes_.emplace_back();
    n.address = address;
    n.server_tls = std::move(server_tls);
    n.transport = std::move(transport);
    n.limits = limits;
    n.engine = std::make_unique<Engine>(address, n.server_tls, n.transport, limits);
    return n;
}

void EngineNet::restart(Node& node) {
    // Only the engine and the kept events are replaced. The handler, the notices and the silent
    // flag stay, and datagrams still in flight to this address will reach the new engine.
    node.engine = std::make_unique<Engine>(node.address, node.server_tls, node.transport, node.limits);
    node.events.clear();
}

EngineNet::Node* EngineNet::node_at(const Address& a) {
    for (auto& n : nodes_)
        if (n.address == a) return &n;
    return nullptr;
}

bool EngineNet::settle() {
    bool any = false;
    // Another pass is needed only after an event, because its handler may have issued commands to
    // a node whose write pass is already over.
    for (bool more = true; more;) {
        more = false;
        for (auto& n : nodes_) {
            n.engine->write(now_);
            auto& out = n.engine->outbox();
            // A silent node still writes and its outbox is still cleared, but the datagrams never
            // reach the network, so its counters don't show them.
            if (!n.silent)
                for (const auto& d : out.datagrams())
                    network_.send(out.bytes(d), n.address, out.destination(d), now_);
            any = any || !out.empty();
            out.clear();
            while (auto notice = n.engine->next_notice()) n.notices.push_back(std::move(*notice));
            while (auto e = n.engine->next_event()) {
                more = true;
                const bool consumed = n.on_event && n.on_event(*e);
                if (!consumed) n.events.push_back(*e);
            }
        }
        any = any || more;
    }
    return any;
}

bool EngineNet::run_until(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
    const Timestamp deadline = now_ + static_cast<Timestamp>(limit.count());
    for (;;) {
        // What done() itself did (a read returning credit, a write) goes
        // out at this instant too.
        do {
            settle();
            if (done && done()) return true;
        } while (settle());
        Timestamp next = network_.next_arrival();
        for (const auto& n : nodes_) next = std::min(next, n.engine->next_expiry());
        // An arrival or expiry exactly at the deadline is still handled. Past it, the clock is set
        // to the deadline, so a run that fails uses up its whole limit.
        if (next == kNever || next > deadline) {
            now_ = deadline;
            return false;
        }
        // An engine may report an expiry that already lies in the past; max() keeps the clock from
        // running backwards.
        now_ = std::max(now_, next);
        // Arrivals go in before expiries, and next_expiry() is read afresh below, so a timer that
        // a datagram has just moved later does not fire.
        for (auto& a : network_.take_arrivals(now_)) {
            Node* to = node_at(a.to);
            if (to && !to->silent) to->engine->on_datagram(a.bytes, a.from, now_);
        }
        for (auto& n : nodes_)
            if (n.engine->next_expiry() <= now_) n.engine->on_expiry(now_);
    }
}

void EngineNet::run_for(std::chrono::nanoseconds d) {
    run_until(nullptr, d);
    // run_until() moves the clock to the deadline without a write pass there; this one lets the
    // engines act at the final instant.
    settle();
}

bool EngineNet::take(Node& node, net::quic::EventKind kind, net::quic::ConnId conn) {
    auto it = std::find_if(node.events.begin(), node.events.end(), [&](const net::quic::Event& e) {
        // A conn of 0 matches every connection. Only the oldest match is removed, so two equal
        // events need two calls.
        return e.kind == kind && (conn == 0 || e.conn == conn);
    });
    if (it == node.events.end()) return false;
    node.events.erase(it);
    return true;
}

}  // namespace kestavon::testsupport
