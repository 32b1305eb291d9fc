#pragma once
// The owner of a test device who grants every access request at once, with
// control of mouse and keyboard.

#include <utility>

#include "protocol/messages.h"
#include "service/access_request.h"

namespace kestavon::testsupport {

class ApprovingAccessHandler final : public core::AccessHandler {
public:
    core::PendingDecision decide(core::AccessRequest) override { return grant(); }

private:
    static core::PendingDecision grant() {
        protocol::Permissions p;
        p.set_remote_control(true);
        co_return core::AccessDecision::allow(std::move(p));
    }
};

}  // namespace kestavon::testsupport
