/*
 * Wraps sodium_init, counting both 0 and 1 as success.
 */
#include "identity/crypto_start.h"

#include <sodium.h>

namespace kestavon::identity {

bool start_crypto() {
    return sodium_init() >= 0;
}

}  // namespace kestavon::identity
