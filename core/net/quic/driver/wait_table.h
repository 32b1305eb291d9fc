#pragma once
// The waits parked on an endpoint driver until an engine event may let them
// finish. Each has a key (what it waits for), an attempt that runs on the
// driver's strand (true once it has finished and written its outcome where
// its coroutine reads it) and the suspended operation. Serving a key runs
// its waits' attempts, oldest first, and completes those that finished; the
// rest stay. Only the driver's strand touches a table: no lock.

#include <compare>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <unordered_map>

#include "net/quic/engine/event.h"
#include "runtime/detail/wait_list.h"

namespace kestavon::net::quic {

enum class WaitKind : std::uint8_t {
    // The endpoint's (conn 0)
    Accept,
    Idle,
    // A connection's
    Handshake,
    Closed,
    OpenBidi,
    OpenUni,
    AcceptBidi,
    AcceptUni,
    // A stream's
    Read,
    Write,
    HandedOver,
};

struct WaitKey {
    ConnId conn = 0;
    WaitKind kind = WaitKind::Accept;
    StreamId stream = -1;
    auto operator<=>(const WaitKey&) const = default;
};

class WaitTable {
public:
    using Attempt = std::function<bool()>;

    WaitTable() = default;
    WaitTable(const WaitTable&) = delete;
    WaitTable& operator=(const WaitTable&) = delete;

    void park(std::uint64_t id, WaitKey key, Attempt attempt, rt::detail::ParkedPtr op);
    // The waits of exactly this key; of every stream of one kind on a
    // connection; of everything on a connection. Each returns how many
    // finished.
    std::size_t serve(const WaitKey& key);
    std::size_t serve_kind(ConnId conn, WaitKind kind);
    std::size_t serve_connection(ConnId conn);
    // Completes the wait with operation_aborted when it is still parked
    // (false: it has finished already, or never parked).
    bool cancel(std::uint64_t id);
    // Takes every parked wait out without completing it, for the caller to
    // destroy: their executors are going away.
    std::list<rt::detail::ParkedPtr> take_all();
    std::size_t size() const { return key_of_.size(); }

private:
    struct Entry {
        std::uint64_t id;
        Attempt attempt;
        rt::detail::ParkedPtr op;
    };
    using Map = std::map<WaitKey, std::list<Entry>>;
    // Serves the waits of one place of the map; erases it when empty.
    std::size_t serve_at(Map::iterator it);

    Map waits_;
    std::unordered_map<std::uint64_t, WaitKey> key_of_;
};

}  // namespace kestavon::net::quic
