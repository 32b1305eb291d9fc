/*
 * Decides the fate of each datagram when it is sent and keeps the survivors in a heap ordered by
 * arrival time. send() applies cut, loss and filter first, then the bottleneck queue, then the
 * delay; take_arrivals() pops what is due by the time given. Each direction keeps its own queue
 * state and counters, created on first use.
 */
#include "support/net/sim/sim_network.h"

#include <algorithm>
#include <functional>

namespace kestavon::testsupport {

SimNetwork::Direction& SimNetwork::direction(const Address& from, const Address& to) {
    Direction& d = directions_[key(from, to)];
    // The default is copied again on each lookup until the direction gets a shape of its own, so a
    // later set_default() also reaches paths already in use.
    if (!d.has_shape) d.shape = default_;
    return d;
}

void SimNetwork::shape(const Address& from, const Address& to, PathShape shape) {
    Direction& d = directions_[key(from, to)];
    d.shape = shape;
    d.has_shape = true;
}

void SimNetwork::shape_both(const Address& a, const Address& b, PathShape shape) {
    this->shape(a, b, shape);
    this->shape(b, a, shape);
}

void SimNetwork::cut(const Address& from, const Address& to, bool cut) {
    direction(from, to).cut = cut;
}

void SimNetwork::send(std::span<const std::uint8_t> d, const Address& from, const Address& to,
                      Timestamp now) {
    Direction& dir = direction(from, to);
    ++dir.counters.sent;
    ++total_.sent;
    // The draw comes before the cut is looked at, so cutting a path doesn't shift the random
    // sequence. Paths without loss draw nothing.
    const bool chance_lost =
        dir.shape.loss > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(random_) < dir.shape.loss;
    if (dir.cut || chance_lost || (filter_ && !filter_(from, to, d))) {
        ++dir.counters.lost;
        ++total_.lost;
        return;
    }
    Timestamp leaves = now;
    if (dir.shape.rate_bytes_per_second > 0) {
        const std::uint64_t rate = dir.shape.rate_bytes_per_second;
        // At 1,250,000 bytes per second, a 1250-byte datagram occupies the bottleneck for 1 ms. A
        // second one sent at the same instant starts 1 ms later, finds 1250 bytes queued and
        // leaves at 2 ms.
        const Timestamp start = std::max(now, dir.busy_until);
        // What still waits in front of the bottleneck, in bytes.
        const std::uint64_t queued = (start - now) * rate / 1'000'000'000ull;
        // The datagram's own size counts too, so one larger than the buffer is dropped even when
        // the path is idle.
        if (queued + d.size() > dir.shape.buffer_bytes) {
            ++dir.counters.dropped;
            ++total_.dropped;
            return;
        }
        dir.busy_until = start + d.size() * 1'000'000'000ull / rate;
        leaves = dir.busy_until;
    }
    const Timestamp at = leaves + static_cast<Timestamp>(dir.shape.delay.count());
    // The arrival time is fixed here: a later change of shape or a cut doesn't touch datagrams in
    // flight. The sequence number keeps those with equal times in the order they were sent.
    in_flight_.push_back(
        Pending{Arrival{std::vector<std::uint8_t>(d.begin(), d.end()), from, to, at}, seq_++});
    // The standard heap puts the largest element first; comparing with greater turns that round,
    // so the soonest arrival is at the front.
    std::push_heap(in_flight_.begin(), in_flight_.end(), std::greater<>());
}

Timestamp SimNetwork::next_arrival() const {
    return in_flight_.empty() ? net::quic::kNever : in_flight_.front().arrival.at;
}

std::vector<SimNetwork::Arrival> SimNetwork::take_arrivals(Timestamp now) {
    std::vector<Arrival> out;
    while (!in_flight_.empty() && in_flight_.front().arrival.at <= now) {
        std::pop_heap(in_flight_.begin(), in_flight_.end(), std::greater<>());
        Arrival a = std::move(in_flight_.back().arrival);
        in_flight_.pop_back();
        Direction& dir = direction(a.from, a.to);
        ++dir.counters.delivered;
        ++total_.delivered;
        out.push_back(std::move(a));
    }
    return out;
}

SimNetwork::Counters SimNetwork::counters(const Address& from, const Address& to) const {
    // A plain lookup, so asking about an unused direction gives zeros and creates no entry.
    auto it = directions_.find(key(from, to));
    return it == directions_.end() ? Counters{} : it->second.counters;
}

}  // namespace kestavon::testsupport
