/*
 * Turns a server-reported code and detail into a NetError, normalising the code first so that the
 * text and the kept code agree.
 */
#include "net/connect/rendezvous_error.h"

#include <string>

#include "protocol/enum_names.h"

namespace kestavon::net {

NetError rendezvous_error(std::int32_t code, std::string_view detail) {
    const std::int32_t known = protocol::normalized_error_code(code);
    std::string text(protocol::error_code_name(known));
    if (!detail.empty()) {
        text += ": ";
        text += detail;
    }
    return NetError::rendezvous_reported(known, std::move(text));
}

}  // namespace kestavon::net
