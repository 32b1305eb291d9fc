#pragma once
// A device's owner who allows every access request at once with the same
// permissions.

#include <utility>

#include "protocol/messages.h"
#include "session/access_request.h"

namespace kestavon::testsupport {

class AllowingAccessHandler final : public session::AccessHandler {
public:
    explicit AllowingAccessHandler(protocol::Permissions permissions) : permissions_(std::move(permissions)) {}

    session::PendingDecision decide(session::AccessRequest) override { return allow(permissions_); }

private:
    static session::PendingDecision allow(protocol::Permissions permissions) {
        co_return session::AccessDecision::allow(std::move(permissions));
    }

    const protocol::Permissions permissions_;
};

// Mouse and keyboard, nothing else.
inline protocol::Permissions remote_control_only() {
    protocol::Permissions p;
    p.set_remote_control(true);
    return p;
}

}  // namespace kestavon::testsupport
