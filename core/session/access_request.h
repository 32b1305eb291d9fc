#pragma once
// Asking the person at this device whether a controller may in. An incoming
// session that asks for approval instead of proving the password hands an
// AccessRequest to the AccessHandler the core registered it with, and awaits
// the decision under its own time limit. The core service registers the
// handler and turns its decisions into events; the records live here, with
// the sessions that make the requests.

#include <asio/awaitable.hpp>

#include <sodium.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "identity/public_key.h"
#include "protocol/messages.h"

namespace kestavon::session {

// The largest request id: the user interface carries the id as a JSON number
// (a double), which holds every integer up to here exactly.
inline constexpr std::uint64_t kMaxAccessRequestId = (std::uint64_t{1} << 53) - 1;

struct AccessRequest {
    // Random, from 0 to kMaxAccessRequestId; the user's answer names it.
    std::uint64_t request_id = 0;
    // Who the controller says it is (or, where the core vouches for the peer,
    // who the rendezvous server says it is); empty when nothing was said.
    protocol::DeviceInfo peer;
    // As the connection authenticated it.
    identity::PublicKey peer_key{};
    // The Fingerprint text of peer_key.
    std::string fingerprint;
    // Whether the peer's device ID is more than its claim: the key this
    // device has on record for that ID is peer_key, or the rendezvous server
    // described the peer. Unconfirmed, the ID and the name are only what the
    // peer says about itself; the fingerprint is genuine either way.
    bool peer_confirmed = false;
    // Whether peer_key is on record for this device: it proved the password
    // here, the owner let it in before, or this device controlled it. Places
    // for open requests that strangers can fill keep some for these.
    bool peer_on_record = false;
    // The PathKind value of the session's connection.
    std::int32_t path = 0;
};

// A request id drawn uniformly from 0 to kMaxAccessRequestId with the
// operating system's secure random generator.
inline std::uint64_t new_access_request_id() {
    std::uint64_t v = 0;
    randombytes_buf(&v, sizeof v);
    return v & kMaxAccessRequestId;
}

class AccessDecision {
public:
    // The controlled session grants exactly these seven flags.
    struct Allow {
        protocol::Permissions permissions;
    };
    struct Deny {};
    // Nobody decided: too many requests are open, and this one made room for
    // a newer one (or got none). The controller is told so, not that the
    // owner declined.
    struct Busy {};

    // A decision nobody made is a refusal.
    AccessDecision() : v_(Deny{}) {}
    AccessDecision(Allow a) : v_(std::move(a)) {}
    AccessDecision(Deny d) : v_(d) {}
    AccessDecision(Busy b) : v_(b) {}

    static AccessDecision allow(protocol::Permissions permissions) { return Allow{std::move(permissions)}; }
    static AccessDecision deny() { return Deny{}; }
    static AccessDecision busy() { return Busy{}; }

    bool is_allow() const { return std::holds_alternative<Allow>(v_); }
    bool is_busy() const { return std::holds_alternative<Busy>(v_); }
    // The granted flags; nullptr for a refusal.
    const protocol::Permissions* permissions() const {
        const auto* a = std::get_if<Allow>(&v_);
        return a ? &a->permissions : nullptr;
    }

private:
    std::variant<Allow, Deny, Busy> v_;
};

// The decision still to come: completes once. The session awaits it under
// its time limit and may cancel it or drop it unstarted at any point; an
// implementation must then forget the request without harm.
using PendingDecision = asio::awaitable<AccessDecision>;

// Held by shared reference and called from any task and thread. Several
// sessions may ask at once, each with its own request id.
class AccessHandler {
public:
    virtual ~AccessHandler() = default;
    // Returns at once; all waiting happens in the pending decision.
    virtual PendingDecision decide(AccessRequest request) = 0;
};

namespace detail {
class DenyingAccessHandler final : public AccessHandler {
public:
    PendingDecision decide(AccessRequest) override { return refuse(); }

private:
    static PendingDecision refuse() { co_return AccessDecision::deny(); }
};
}  // namespace detail

// What a core asks until the desktop shell installs its own handler: refuses
// every request at once and shows nothing to anyone.
inline std::shared_ptr<AccessHandler> default_access_decider() {
    return std::make_shared<detail::DenyingAccessHandler>();
}

}  // namespace kestavon::session
