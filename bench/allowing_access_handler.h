#pragma once
// An owner who allows every access request at once with the same permissions.

#include <utility>

#include "service/access_request.h"

namespace kestavon::bench {

class AllowingAccessHandler final : public core::AccessHandler {
public:
    explicit AllowingAccessHandler(protocol::Permissions permissions) : permissions_(std::move(permissions)) {}

    core::PendingDecision decide(core::AccessRequest) override { return allow(permissions_); }

private:
    static core::PendingDecision allow(protocol::Permissions permissions) {
        co_return core::AccessDecision::allow(std::move(permissions));
    }

    const protocol::Permissions permissions_;
};

}  // namespace kestavon::bench
