#pragma once
// The NetError for an error the rendezvous server reports.

#include <cstdint>
#include <string_view>

#include "net/base/net_error.h"

namespace kestavon::net {

// NetError Rendezvous with the text "{ErrorCode name}: {detail}", or the name
// alone when the detail is empty; codes outside 0 to 14 are "Unspecified"
// (and are carried as 0). The error keeps the code: server_code().
NetError rendezvous_error(std::int32_t code, std::string_view detail);

}  // namespace kestavon::net
