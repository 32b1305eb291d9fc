#pragma once
// Ending a session from outside, without going through its command channel:
// the session stops whatever it waits for (a full event channel, a write on a
// stalled stream), says Bye where the stream still takes it, reports Closed
// {LocalRequest, ""} and closes its connection.
//
// Copies share one signal. request() never waits and may be called from any
// thread, any number of times.

#include <asio/awaitable.hpp>

#include <memory>

#include "runtime/watch.h"

namespace kestavon::session {

class SessionStop {
public:
    SessionStop() : state_(std::make_shared<State>()) {}

    void request() const { state_->requested.send(true); }
    bool requested() const { return state_->requested.get(); }

    // Until request() has been called (at once when it already was).
    asio::awaitable<void> wait() const;

private:
    struct State {
        rt::WatchSender<bool> requested{false};
    };
    std::shared_ptr<State> state_;
};

}  // namespace kestavon::session
