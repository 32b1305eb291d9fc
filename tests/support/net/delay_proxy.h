#pragma once
// A UDP forwarder for tests that holds every datagram for a fixed time in
// each direction, to give a connection a long round trip, and can then drop
// everything, so the peer on the far side goes silent. It can also carry at
// most a set number of bytes a second in each direction, as a slow link with
// a buffer that never overflows: datagrams queue and leave one after another
// at that rate, then wait the fixed time. Everything runs on a
// strand of its own; it lives until stop() and its last pending datagram.

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>

namespace kestavon::testsupport {

class DelayProxy : public std::enable_shared_from_this<DelayProxy> {
public:
    static std::shared_ptr<DelayProxy> start(asio::io_context& io, asio::ip::udp::endpoint target,
                                             std::chrono::milliseconds one_way) {
        std::shared_ptr<DelayProxy> p(new DelayProxy(io, target, one_way));
        asio::post(p->strand_, [p] {
            p->read(p->front_, p->client_, true);
            p->read(p->back_, p->from_target_, false);
        });
        return p;
    }

    // Where the dialler sends.
    asio::ip::udp::endpoint address() const { return front_address_; }
    void set_blackhole(bool on) { blackhole_ = on; }
    // 0: no limit. Set it before the dialler sends.
    void set_rate(std::uint64_t bytes_per_second) { rate_ = bytes_per_second; }
    void stop() {
        asio::post(strand_, [self = shared_from_this()] {
            std::error_code ec;
            self->front_.close(ec);
            self->back_.close(ec);
        });
    }

private:
    using Buffer = std::array<char, 2048>;

    DelayProxy(asio::io_context& io, asio::ip::udp::endpoint target, std::chrono::milliseconds one_way)
        : strand_(asio::make_strand(io)),
          target_(target),
          delay_(one_way),
          front_(strand_, {asio::ip::make_address("127.0.0.1"), 0}),
          back_(strand_, {asio::ip::make_address("127.0.0.1"), 0}),
          front_address_(front_.local_endpoint()) {}

    // Datagrams from the dialler go out of back_ to the target; answers go
    // out of front_ to the dialler.
    void read(asio::ip::udp::socket& in, asio::ip::udp::endpoint& from, bool from_dialler) {
        auto buf = std::make_shared<Buffer>();
        in.async_receive_from(asio::buffer(*buf), from,
                              [self = shared_from_this(), &in, &from, from_dialler, buf](std::error_code ec,
                                                                                         std::size_t n) {
                                  if (ec) return;
                                  if (from_dialler) {
                                      self->forward(self->back_, self->target_, buf, n, self->link_free_[0]);
                                  } else {
                                      self->forward(self->front_, self->client_, buf, n, self->link_free_[1]);
                                  }
                                  self->read(in, from, from_dialler);
                              });
    }
    void forward(asio::ip::udp::socket& out, asio::ip::udp::endpoint to, std::shared_ptr<Buffer> buf,
                 std::size_t n, std::chrono::steady_clock::time_point& link_free) {
        if (blackhole_) return;
        auto leaves = std::chrono::steady_clock::now();
        if (const std::uint64_t rate = rate_) {
            // On the slow link after those queued before it.
            leaves = std::max(leaves, link_free) + std::chrono::nanoseconds(n * 1'000'000'000 / rate);
            link_free = leaves;
        }
        auto timer = std::make_shared<asio::steady_timer>(strand_, leaves + delay_);
        timer->async_wait([self = shared_from_this(), &out, to, buf, n, timer](std::error_code ec) {
            if (ec || !out.is_open() || self->blackhole_) return;
            std::error_code ignored;
            out.send_to(asio::buffer(buf->data(), n), to, 0, ignored);
        });
    }

    asio::strand<asio::io_context::executor_type> strand_;
    asio::ip::udp::endpoint target_;
    std::chrono::milliseconds delay_;
    asio::ip::udp::socket front_;
    asio::ip::udp::socket back_;
    asio::ip::udp::endpoint front_address_;
    asio::ip::udp::endpoint client_;
    asio::ip::udp::endpoint from_target_;
    std::atomic<bool> blackhole_{false};
    std::atomic<std::uint64_t> rate_{0};
    // When each direction's slow link is free again: towards the target, back.
    std::array<std::chrono::steady_clock::time_point, 2> link_free_{};
};

}  // namespace kestavon::testsupport
