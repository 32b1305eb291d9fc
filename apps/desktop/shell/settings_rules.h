#pragma once
// The rules around the settings record: the built-in defaults, the check of
// the rendezvous settings and the name the device shows.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "identity/data_dir.h"
#include "net/connect/rendezvous_address.h"
#include "runtime/result.h"
#include "shell/settings.h"

namespace kestavon::desktop {

// The values a build carries for a default server; empty texts when the build
// names none (see builtin_defaults()).
struct BuiltinDefaults {
    std::string rendezvous_host;  // the default rendezvous server's host name, port 21116
    std::string rendezvous_key_hex;
    std::string stun_server;  // a full "stun:" URL; empty: "stun:<rendezvous host>:3478" when there is a host
    std::string api_url;      // an "https://" URL without a trailing slash
};

// The defaults: the rendezvous address and key from KESTAVON_RENDEZVOUS and
// KESTAVON_RENDEZVOUS_KEY when they are set and valid UTF-8 (an empty value
// stays empty), else from the build; STUN and account service from the build.
// A value the build leaves empty is absent.
Settings default_settings(const identity::EnvLookup& env, const BuiltinDefaults& builtin);

// The validated rendezvous settings. The address is checked for its form
// only ("host:port" or an address literal with a port); resolving the name
// is the core's business at each dial, so a name that does not resolve now
// (no network yet, as at login) never stops a start or a save.
//
// None when either setting is absent or empty (LAN only; a value of blanks is
// not empty). The address is checked before the key, so with both wrong the
// address error is reported. Errors: "Rendezvous-Adresse „{}“ ungültig
// (erwartet Host:Port)" with the trimmed address, "Serverschlüssel muss 64
// Hex-Zeichen haben".
rt::Result<std::optional<net::RendezvousConfig>, std::string> rendezvous_config(const Settings& settings);

// The name this device shows: device_name unchanged when it holds anything
// but white space, else COMPUTERNAME, else HOSTNAME (set and valid UTF-8,
// used unchanged), else the system's host name, else "KESTAVON-Gerät".
using HostNameLookup = std::function<std::optional<std::string>()>;
std::string resolve_device_label(const Settings& settings, const identity::EnvLookup& env,
                                 const HostNameLookup& host_name);

// gethostname(); none when it fails or is empty or not valid UTF-8.
std::optional<std::string> system_host_name();

// Unicode white space at both ends removed.
std::string_view trim_unicode(std::string_view text);

}  // namespace kestavon::desktop
