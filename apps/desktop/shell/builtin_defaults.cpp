/*
 * Copies four server defaults fixed at compile time into a fresh value on each call, so callers
 * share no state.
 */
#include "shell/builtin_defaults.h"

namespace kestavon::desktop {

BuiltinDefaults builtin_defaults() {
    BuiltinDefaults d;
    d.rendezvous_host = KESTAVON_DEFAULT_RENDEZVOUS_HOST;
    d.rendezvous_key_hex = KESTAVON_DEFAULT_RENDEZVOUS_KEY;
    d.stun_server = KESTAVON_DEFAULT_STUN_SERVER;
    d.api_url = KESTAVON_DEFAULT_API_URL;
    return d;
}

}  // namespace kestavon::desktop
