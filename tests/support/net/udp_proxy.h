#pragma once
// A UDP relay for tests that sits between a dialler and an endpoint: it can
// drop a share of the datagrams (seeded, so runs repeat) or all of them, to
// make a peer vanish without a word.

#include <asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

namespace kestavon::testsupport {

class UdpProxy {
public:
    // Forwards to `target`; drops each datagram with probability `loss`. The
    // target sees the datagrams come from `back_address` (a loopback one).
    UdpProxy(asio::ip::udp::endpoint target, double loss, std::uint32_t seed,
             const std::string& back_address = "127.0.0.1");
    ~UdpProxy();

    // Where the dialler sends.
    asio::ip::udp::endpoint address() const { return front_addr_; }
    void set_blackhole(bool on) { blackhole_ = on; }
    std::uint64_t dropped() const { return dropped_; }
    // Of those, the datagrams the dialler sent.
    std::uint64_t dropped_towards_target() const { return dropped_towards_target_; }
    std::uint64_t forwarded() const { return forwarded_; }

    // Sees each datagram on the proxy's thread before the loss roll and
    // returns false to drop it; `from_dialler` tells the direction. Set it
    // before the dialler sends.
    using Filter = std::function<bool(bool from_dialler, std::span<const std::uint8_t> datagram)>;
    void set_filter(Filter filter);
    // Datagrams from the dialler go to `target` from now on; the filter may
    // call it.
    void retarget(asio::ip::udp::endpoint target);

private:
    void loop();
    int front_ = -1;  // faces the dialler
    int back_ = -1;   // faces the target
    asio::ip::udp::endpoint front_addr_;
    mutable std::mutex mu_;
    asio::ip::udp::endpoint target_;
    Filter filter_;
    double loss_;
    std::uint32_t rng_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> blackhole_{false};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> dropped_towards_target_{0};
    std::atomic<std::uint64_t> forwarded_{0};
    std::thread thread_;
};

}  // namespace kestavon::testsupport
