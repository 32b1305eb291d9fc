/*
 * Offers the simulated network as datagram ports that asynchronous drivers can use. A port's
 * send() puts datagrams into the shared network and has the timer set for the next arrival; when
 * it fires, deliver() moves what is due into the inboxes and wakes the waiting drivers, which then
 * call receive(). The link and its ports share one State, whose mutex guards the network, the port
 * table and the inboxes, while the timer is armed on the strand. Handlers are posted after the
 * lock is released.
 */
#include "support/net/sim_link/sim_link.h"

#include <asio/error.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "net/quic/driver/driver_timer.h"

namespace kestavon::testsupport {
namespace {

using net::quic::DatagramPort;
using net::quic::ReceivedDatagram;

// What one receive() hands out at most, as a socket's batch does.
constexpr std::size_t kBatch = 32;

class SimPort;

}  // namespace

// Held by shared pointer from the link and from each port, so a port that outlives its SimLink
// still has a valid mutex and network.
struct SimLink::State {
    State(asio::any_io_executor ex, std::shared_ptr<const rt::Clock> c, std::uint64_t seed)
        : executor(std::move(ex)), strand(asio::make_strand(executor)), clock(std::move(c)), net(seed) {}

    Timestamp stamp() const {
        const auto t = clock->now().time_since_epoch();
        return static_cast<Timestamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(t).count());
    }
    // On the strand: the timer for the next arrival.
    void rearm();
    // On the strand: what has arrived by now goes to its port.
    void deliver();

    asio::any_io_executor executor;
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<const rt::Clock> clock;
    // Optional because its callback needs a weak pointer to this State, which exists only once the
    // State has been built.
    std::optional<net::quic::DriverTimer> timer;

    std::mutex m;  // guards everything below and each port's inbox
    SimNetwork net;
    // Not owning: each port takes itself out in close(), which its destructor also calls, so no
    // entry outlives its port.
    std::map<std::string, SimPort*> ports;
};

namespace {

class SimPort final : public DatagramPort {
public:
    using Waiter = std::pair<asio::any_io_executor, std::function<void(std::error_code)>>;

    SimPort(std::shared_ptr<SimLink::State> link, Address local) : link_(std::move(link)), local_(local) {}
    ~SimPort() override { close(); }

    Address local_address() const override { return local_; }

    bool receive(std::vector<ReceivedDatagram>& out) override {
        out.clear();
        // The previous batch is released here, not at the end of the last call, so its bytes live
        // until the next receive(). With 40 datagrams waiting, the first call hands out 32 and
        // returns true, the second hands out 8 and returns false.
        batch_.clear();
        bool more = false;
        {
            std::lock_guard lk(link_->m);
            while (!inbox_.empty() && batch_.size() < kBatch) {
                batch_.push_back(std::move(inbox_.front()));
                inbox_.pop_front();
            }
            more = !inbox_.empty();
        }
        for (const auto& a : batch_) out.push_back({a.bytes, a.from});
        return more;
    }

    void wait_readable(asio::any_io_executor ex, std::function<void(std::error_code)> ready) override {
        std::error_code now_ec;
        {
            std::lock_guard lk(link_->m);
            // The inbox is checked and the waiter stored under the lock that arrivals also take,
            // so a datagram can't slip in between and leave the driver asleep. There is room for
            // one waiter; a second wait replaces the first.
            if (!closed_ && inbox_.empty()) {
                waiter_.emplace(std::move(ex), std::move(ready));
                return;
            }
            if (closed_) now_ec = asio::error::operation_aborted;
        }
        // Posted even when the answer is known already, so the handler never runs inside
        // wait_readable().
        asio::post(ex, [ready = std::move(ready), now_ec] { ready(now_ec); });
    }

    void send(const net::quic::Outbox& out) override {
        if (out.empty()) return;
        {
            std::lock_guard lk(link_->m);
            if (closed_) return;
            // Read under the lock: the network takes departures in time order.
            const Timestamp now = link_->stamp();
            for (const auto& d : out.datagrams())
                link_->net.send(out.bytes(d), local_, out.destination(d), now);
        }
        // The new datagram may arrive before the one the timer is set for. Arming has to happen on
        // the strand, and the weak pointer keeps a queued post from prolonging the State's life.
        asio::post(link_->strand, [link = std::weak_ptr<SimLink::State>(link_)] {
            if (auto l = link.lock()) l->rearm();
        });
    }

    void close() override {
        std::optional<Waiter> w;
        {
            std::lock_guard lk(link_->m);
            if (closed_) return;
            closed_ = true;
            auto it = link_->ports.find(local_.text());
            // The entry may belong to another port: when port() rejects a taken address, the
            // rejected port is destroyed and comes through here, and must not remove the rightful
            // holder.
            if (it != link_->ports.end() && it->second == this) link_->ports.erase(it);
            w = std::move(waiter_);
            // Moving from an optional leaves it engaged, so it needs the reset to count as empty.
            waiter_.reset();
        }
        if (w)
            asio::post(w->first, [ready = std::move(w->second)] { ready(asio::error::operation_aborted); });
    }

    // Under the link's lock: one arrived. The waiter to wake, if any.
    std::optional<Waiter> arrived(SimNetwork::Arrival a) {
        inbox_.push_back(std::move(a));
        // Taking the waiter out makes each wait complete once; further arrivals only queue up
        // until the driver waits again.
        auto w = std::move(waiter_);
        waiter_.reset();
        return w;
    }

private:
    std::shared_ptr<SimLink::State> link_;
    Address local_;
    std::deque<SimNetwork::Arrival> inbox_;   // under the link's lock
    std::optional<Waiter> waiter_;            // under the link's lock
    bool closed_ = false;                     // under the link's lock
    std::vector<SimNetwork::Arrival> batch_;  // the driver's, between two receives
};

}  // namespace

void SimLink::State::rearm() {
    Timestamp next;
    {
        std::lock_guard lk(m);
        next = net.next_arrival();
    }
    // The reverse of stamp(): a next arrival of 20,000,000 becomes the time point 20 ms after the
    // clock's epoch. With nothing in flight the timer is set to the far end of time.
    timer->arm(next == net::quic::kNever
                   ? rt::Clock::time_point::max()
                   : rt::Clock::time_point(std::chrono::duration_cast<rt::Clock::duration>(
                         std::chrono::nanoseconds(static_cast<std::int64_t>(next)))));
}

void SimLink::State::deliver() {
    // Waiters are gathered under the lock and posted after it. If several datagrams reach one
    // port, the first takes the waiter, so the driver is woken once for all of them.
    std::vector<SimPort::Waiter> wake;
    {
        std::lock_guard lk(m);
        for (auto& a : net.take_arrivals(stamp())) {
            auto it = ports.find(a.to.text());
            // The network has already counted such a datagram as delivered, although no port
            // receives it.
            if (it == ports.end()) continue;  // nobody there
            if (auto w = it->second->arrived(std::move(a))) wake.push_back(std::move(*w));
        }
    }
    for (auto& [ex, ready] : wake) asio::post(ex, [ready = std::move(ready)] { ready({}); });
    // The timer has fired, so it must be set again for whatever is still in flight.
    rearm();
}

SimLink::SimLink(asio::any_io_executor executor, std::shared_ptr<const rt::Clock> clock, std::uint64_t seed)
    : state_(std::make_shared<State>(std::move(executor), std::move(clock), seed)) {
    // The State owns the timer and the timer owns this callback; a strong pointer here would form
    // a cycle and the State would never be freed.
    std::weak_ptr<State> weak = state_;
    state_->timer.emplace(
        state_->strand, state_->clock,
        [weak] {
            if (auto s = weak.lock()) s->deliver();
        },
        [] {});
}

SimLink::~SimLink() {
    // close() takes the same mutex and erases from the table, so the ports are copied out first
    // and closed without the lock.
    std::vector<SimPort*> open;
    {
        std::lock_guard lk(state_->m);
        for (auto& [key, port] : state_->ports) open.push_back(port);
    }
    for (auto* p : open) p->close();
}

SimNetwork& SimLink::network() {
    return state_->net;
}

void SimLink::with_network(const std::function<void(SimNetwork&)>& f) {
    // The callback runs with the lock held, so it must not open, close or use a port of this link,
    // which would lock the mutex again.
    std::lock_guard lk(state_->m);
    f(state_->net);
}

std::unique_ptr<net::quic::DatagramPort> SimLink::port(const Address& address) {
    // Built before the address is known to be free. If it is taken, the throw below destroys this
    // port and leaves the existing one in place.
    auto p = std::make_unique<SimPort>(state_, address);
    bool added = false;
    {
        std::lock_guard lk(state_->m);
        added = state_->ports.emplace(address.text(), p.get()).second;
    }
    if (!added) throw std::logic_error("SimLink: a port at " + address.text() + " is open already");
    return p;
}

std::shared_ptr<net::DeviceEndpoint> SimLink::endpoint(const Address& address, const identity::DeviceKey& key,
                                                       const net::Timings& timings) {
    auto ep = net::make_endpoint_on(state_->executor, port(address), key, timings);
    if (!ep) throw std::runtime_error(ep.error().message());
    return std::move(*ep);
}

}  // namespace kestavon::testsupport
