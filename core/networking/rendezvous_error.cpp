/*
 * Builds a NetError text from a code's name, adding a colon and the detail only when there is one.
 */
#include "networking/rendezvous_error.h"

#include <string>

#include "protocol/enum_names.h"

namespace kestavon::net {

NetError rendezvous_error(std::int32_t code, std::string_view detail) {
    std::string text(protocol::error_code_name(code));
    if (!detail.empty()) {
        text += ": ";
        text += detail;
    }
    return NetError::rendezvous(std::move(text));
}

}  // namespace kestavon::net
