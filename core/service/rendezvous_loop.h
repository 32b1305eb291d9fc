#pragma once
// The device's life at the rendezvous server: registering, staying announced
// with its LAN addresses, reporting the online state and answering the
// offers the server pushes. start() spawns it once per core state when a
// server is configured; shutdown() aborts it.

#include <asio/awaitable.hpp>

#include "service/core.h"

namespace kestavon::core {

asio::awaitable<void> rendezvous_loop(Core core);

}  // namespace kestavon::core
