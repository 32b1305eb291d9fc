#include "service/rendezvous_loop.h"

namespace kestavon::core {

// Registration and the announce stream come with the rendezvous side of the
// core; until then a configured server is not contacted.
asio::awaitable<void> rendezvous_loop(Core core) {
    (void)core;
    co_return;
}

}  // namespace kestavon::core
