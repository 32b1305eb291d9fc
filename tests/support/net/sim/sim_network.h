#pragma once
// A simulated network of UDP paths on virtual time: each direction between
// two addresses has a one-way delay, a bottleneck rate with a buffer in front
// of it (drop-tail), a chance of loss drawn from a seeded generator, and can
// be cut off. Datagrams are handed in with the time they leave and taken out
// once the time has come that they arrive. Pure: no I/O and no clock, so a
// run with the same seed and the same inputs delivers the same datagrams at
// the same times.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "net/quic/engine/address.h"
#include "net/quic/engine/timestamp.h"

namespace kestavon::testsupport {

using net::quic::Address;
using net::quic::Timestamp;

struct PathShape {
    std::chrono::nanoseconds delay{std::chrono::microseconds(100)};  // one way
    std::uint64_t rate_bytes_per_second = 0;                         // 0: no bottleneck
    // Bytes that may wait in front of the bottleneck; a datagram that does
    // not fit is dropped.
    std::size_t buffer_bytes = SIZE_MAX;
    double loss = 0;  // chance per datagram, 0 to 1
};

class SimNetwork {
public:
    struct Arrival {
        std::vector<std::uint8_t> bytes;
        Address from;
        Address to;
        Timestamp at;
    };
    // Says whether a datagram passes (after loss); for tests that drop or
    // look at particular packets.
    using Filter =
        std::function<bool(const Address& from, const Address& to, std::span<const std::uint8_t> d)>;

    struct Counters {
        std::uint64_t sent = 0;
        std::uint64_t lost = 0;     // by chance, a cut or the filter
        std::uint64_t dropped = 0;  // the buffer was full
        std::uint64_t delivered = 0;
    };

    explicit SimNetwork(std::uint64_t seed) : random_(seed) {}

    // The shape of every direction that has none of its own.
    void set_default(PathShape shape) { default_ = shape; }
    // One direction, from `from` to `to`.
    void shape(const Address& from, const Address& to, PathShape shape);
    // Both directions between a and b.
    void shape_both(const Address& a, const Address& b, PathShape shape);
    // Nothing passes from `from` to `to` while cut.
    void cut(const Address& from, const Address& to, bool cut);
    void set_filter(Filter f) { filter_ = std::move(f); }

    // `d` leaves `from` for `to` at `now` (never earlier than the last call's).
    void send(std::span<const std::uint8_t> d, const Address& from, const Address& to, Timestamp now);
    // When the next datagram arrives; kNever when none is on its way.
    Timestamp next_arrival() const;
    // Every datagram that has arrived by `now`, in order of arrival.
    std::vector<Arrival> take_arrivals(Timestamp now);

    // Counters of one direction, or of all together.
    Counters counters(const Address& from, const Address& to) const;
    Counters total() const { return total_; }

private:
    struct Direction {
        PathShape shape;
        bool has_shape = false;
        bool cut = false;
        Timestamp busy_until = 0;  // the bottleneck sends its last queued byte then
        Counters counters;
    };
    struct Pending {
        Arrival arrival;
        std::uint64_t seq;
        bool operator>(const Pending& o) const {
            return arrival.at != o.arrival.at ? arrival.at > o.arrival.at : seq > o.seq;
        }
    };
    static std::string key(const Address& from, const Address& to) { return from.text() + ">" + to.text(); }
    Direction& direction(const Address& from, const Address& to);

    std::mt19937_64 random_;
    PathShape default_;
    Filter filter_;
    std::map<std::string, Direction> directions_;
    std::vector<Pending> in_flight_;  // a heap, soonest at the front
    std::uint64_t seq_ = 0;
    Counters total_;
};

}  // namespace kestavon::testsupport
