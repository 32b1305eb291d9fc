#pragma once
// The transport parameters of an endpoint, from the networking Timings.

#include <memory>

#include "net/base/timings.h"
#include "net/quic/engine/transport_config.h"

namespace kestavon::net {

// A fresh copy of the transport parameters, with the time limits taken from
// `timings`.
std::shared_ptr<const TransportConfig> transport_config(const Timings& timings);

}  // namespace kestavon::net
