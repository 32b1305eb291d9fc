#pragma once

#include "shell/settings_rules.h"

namespace kestavon::desktop {

// The default server values this build was configured with (the CMake cache
// values KESTAVON_DEFAULT_RENDEZVOUS_HOST, KESTAVON_DEFAULT_RENDEZVOUS_KEY,
// KESTAVON_DEFAULT_STUN_SERVER and KESTAVON_DEFAULT_API_URL; empty unless
// given, as there is no public service to name).
BuiltinDefaults builtin_defaults();

}  // namespace kestavon::desktop
