/*
 * Builds the refusal by filling the nested error in place; the mutable accessors create
 * auth_result and error on first use.
 */
#include "session/auth_error.h"

namespace kestavon::session {

protocol::ControlMessage auth_error(std::int32_t code, std::string_view text) {
    protocol::ControlMessage m;
    auto* e = m.mutable_auth_result()->mutable_error();
    e->set_code(static_cast<protocol::ErrorCode>(code));
    e->set_detail(std::string(text));
    return m;
}

}  // namespace kestavon::session
