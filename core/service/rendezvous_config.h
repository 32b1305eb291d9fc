#pragma once
// Where the rendezvous server is and which key it must prove; absent, the
// device works on the local network only.

#include "net/connect/rendezvous_address.h"

namespace kestavon::core {

using net::RendezvousConfig;

}  // namespace kestavon::core
