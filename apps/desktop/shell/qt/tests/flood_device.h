#pragma once
// A hostile controlled device against the real program: it registers at the
// test rendezvous server and announces its own endpoint, so that the
// program's dial by its ID reaches it; it answers the program's Hello and
// grants at once. Then, on request, it sends Ring, an ICE candidate of 60 kB
// and Stats, round after round, at a given rate of messages or as fast as
// the connection takes them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "support/session/scripted_controlled_peer.h"

namespace kestavon::desktop::qt::testkit {

class RendezvousProgram;

class FloodDevice {
public:
    // Registered and announced at `server`, ready for the program's dial;
    // none (the reason in `why`) if it could not be.
    static std::unique_ptr<FloodDevice> start(const RendezvousProgram& server, std::string* why);
    ~FloodDevice();
    FloodDevice(const FloodDevice&) = delete;
    FloodDevice& operator=(const FloodDevice&) = delete;

    std::uint64_t id() const { return id_; }
    // Until the program has connected and the device granted it.
    bool wait_granted(std::chrono::milliseconds limit);

    // One Stats record, as any device sends now and then.
    bool send_stats();
    // Starts the flood: `messages_per_second`, or 0 for as fast as the
    // connection takes them. It goes on until stop() or until a send fails.
    void start_flood(double messages_per_second);
    void stop();
    std::uint64_t sent() const { return flood_->sent; }
    bool failed() const { return flood_->failed; }
    // Until `count` messages have gone out (true) or the flood failed first.
    bool wait_sent(std::uint64_t count, std::chrono::milliseconds limit);

    // Until the program's Bye comes (true), or the connection ends first, or
    // `limit` passes.
    bool wait_for_bye(std::chrono::milliseconds limit);
    // Until the connection has ended (true) or `limit` passes.
    bool wait_closed(std::chrono::milliseconds limit);

private:
    struct Flood {
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> sent{0};
        std::atomic<bool> failed{false};
    };
    FloodDevice();

    rt::Runtime runtime_;
    std::shared_ptr<testsupport::ScriptedControlledPeer> peer_;
    std::shared_ptr<Flood> flood_ = std::make_shared<Flood>();
    std::uint64_t id_ = 0;
    std::optional<rt::TaskHandle<void>> announcing_, draining_, flooding_;
};

}  // namespace kestavon::desktop::qt::testkit
