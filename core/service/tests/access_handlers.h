/*
 * A session's request goes through decide(), which records it and returns a coroutine that yields
 * either the fixed decision or whatever answer() later sends through a one-shot channel. The test
 * reads the record with requests(); one mutex guards both the record and the queue of waiting
 * senders.
 */
#pragma once
// Access handlers for tests: they record every request and answer as the
// test says, at once or when it decides.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/oneshot.h"
#include "session/access_request.h"

namespace kestavon::core::testing {

class RecordingAccessHandler final : public session::AccessHandler {
public:
    // An immediate answer; none: the decision waits for answer().
    explicit RecordingAccessHandler(std::optional<session::AccessDecision> immediate)
        : immediate_(std::move(immediate)) {}

    // Not itself a coroutine: the request is recorded and its sender queued during the call,
    // before anyone awaits the result.
    session::PendingDecision decide(session::AccessRequest request) override {
        std::optional<rt::OneShotReceiver<session::AccessDecision>> wait;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            if (!immediate_) {
                auto [tx, rx] = rt::oneshot<session::AccessDecision>();
                pending_.push_back(std::move(tx));
                wait.emplace(std::move(rx));
            }
        }
        return answer_of(immediate_, std::move(wait));
    }

    // Answers the oldest request still waiting; false when none waits.
    bool answer(session::AccessDecision decision) {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) return false;
        // Oldest first: with A and B waiting, the first call answers A. The entry is gone even if
        // the send fails, which also returns false.
        auto tx = std::move(pending_.front());
        pending_.erase(pending_.begin());
        return tx.send(std::move(decision)).ok();
    }

    std::vector<session::AccessRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Static with by-value parameters, so the suspended coroutine owns its receiver and never
    // touches the handler or its mutex.
    static session::PendingDecision answer_of(
        std::optional<session::AccessDecision> immediate,
        std::optional<rt::OneShotReceiver<session::AccessDecision>> wait) {
        if (immediate) co_return *immediate;
        auto got = co_await wait->receive();
        // A failed receive counts as a refusal.
        co_return got.ok() ? std::move(*got) : session::AccessDecision::deny();
    }

    const std::optional<session::AccessDecision> immediate_;
    mutable std::mutex mutex_;
    std::vector<session::AccessRequest> requests_;
    std::vector<rt::OneShotSender<session::AccessDecision>> pending_;
};

// Sets just these two flags; any other permission keeps its message default.
inline protocol::Permissions full_control() {
    protocol::Permissions p;
    p.set_remote_control(true);
    p.set_clipboard(true);
    return p;
}

}  // namespace kestavon::core::testing
