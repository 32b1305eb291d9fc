/*
 * Draws a start index from libsodium, skipping the draw for n below 2.
 */
#include "session/first_ready.h"

#include <sodium.h>

namespace kestavon::session {

std::size_t random_start(std::size_t n) {
    return n <= 1 ? 0 : randombytes_uniform(static_cast<std::uint32_t>(n));
}

}  // namespace kestavon::session
