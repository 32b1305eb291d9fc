/*
 * Gives the test and the facility one shared FakeMdnsState, guarded by its mutex. The test sets
 * the errors and switches there before it drives discovery, and reads back the calls and records
 * afterwards, even once the facility is destroyed. Registering and withdrawing edit the published
 * list, while browsing puts an event stream into the state, which the test holds to play events.
 * Replies and stream closing happen outside the lock.
 */
#pragma once
// An mDNS facility without a daemon: records what discovery asks of it and
// lets the test play the browse events.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/discovery/mdns_event_stream.h"
#include "net/discovery/mdns_facility.h"

namespace kestavon::testsupport {

struct FakeMdnsState {
    std::mutex mutex;
    std::vector<std::string> calls;  // "register NAME", "unregister NAME", "browse TYPE", "shutdown"
    std::vector<net::ServiceRecord> published;
    std::optional<net::MdnsError> register_error;
    std::optional<net::MdnsError> browse_error;
    bool answer_withdrawals = true;
    // Replies held back while answer_withdrawals is false. Nothing here calls them later, so the
    // test has to.
    std::vector<net::MdnsReply> unanswered;
    std::shared_ptr<net::MdnsEventStream> events;

    std::vector<std::string> calls_copy() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::vector<net::ServiceRecord> published_copy() {
        std::lock_guard lock(mutex);
        return published;
    }
};

class FakeMdnsFacility final : public net::MdnsFacility {
public:
    explicit FakeMdnsFacility(std::shared_ptr<FakeMdnsState> state) : state_(std::move(state)) {}

    rt::Result<void, net::MdnsError> register_service(const net::ServiceRecord& record) override {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back("register " + record.full_name);
        // The call is logged before any refusal, so calls also shows failed attempts; being
        // stopped takes precedence over a register_error.
        if (stopped_) return rt::err(net::MdnsError::stopped());
        if (state_->register_error) return rt::err(*state_->register_error);
        // Registering a name again replaces its record, so published holds at most one per name.
        std::erase_if(state_->published,
                      [&](const net::ServiceRecord& r) { return r.full_name == record.full_name; });
        state_->published.push_back(record);
        return rt::ok<net::MdnsError>();
    }

    void unregister_service(const std::string& full_name, net::MdnsReply done) override {
        rt::Result<void, net::MdnsError> outcome = rt::ok<net::MdnsError>();
        {
            std::lock_guard lock(state_->mutex);
            state_->calls.push_back("unregister " + full_name);
            // A withdrawal left unanswered also leaves its record in published.
            if (!state_->answer_withdrawals) {
                state_->unanswered.push_back(std::move(done));
                return;
            }
            const auto gone = std::erase_if(state_->published,
                                            [&](const net::ServiceRecord& r) { return r.full_name == full_name; });
            if (gone == 0) outcome = rt::err(net::MdnsError::not_registered(full_name));
        }
        // Called after the lock is released: a reply that asks for calls_copy() would otherwise
        // deadlock on the non-recursive mutex.
        done(std::move(outcome));
    }

    rt::Result<std::shared_ptr<net::MdnsEventStream>, net::MdnsError> browse(const std::string& service_type) override {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back("browse " + service_type);
        if (state_->browse_error) return rt::err(*state_->browse_error);
        // A further browse replaces the stream, and shutdown closes just the latest.
        state_->events = std::make_shared<net::MdnsEventStream>(64, std::chrono::seconds(2));
        return state_->events;
    }

    void shutdown() override {
        std::shared_ptr<net::MdnsEventStream> events;
        {
            std::lock_guard lock(state_->mutex);
            state_->calls.push_back("shutdown");
            stopped_ = true;
            state_->published.clear();
            events = state_->events;
        }
        if (events) events->close();
    }

private:
    std::shared_ptr<FakeMdnsState> state_;
    bool stopped_ = false;
};

}  // namespace kestavon::testsupport
