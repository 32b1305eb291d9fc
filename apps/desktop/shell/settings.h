#pragma once
// The user's persistent settings: the record, its JSON form (the same in
// settings.json, in the settings query and in the argument of the settings
// save), the built-in defaults, the check of the rendezvous settings and the
// device label.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "identity/data_dir.h"
#include "net/connect/rendezvous_address.h"
#include "runtime/result.h"

namespace kestavon::desktop {

// A plain value: copied, replaced whole, never changed in place. The order of
// the fields is the key order of the JSON form.
struct Settings {
    std::optional<std::string> device_name;
    std::optional<std::string> rendezvous_addr;     // "host:port"; absent or empty: LAN only
    std::optional<std::string> rendezvous_key_hex;  // 64 hex digits; absent or empty: LAN only
    bool start_minimized = false;
    std::optional<std::string> stun_server;
    std::optional<std::string> api_url;

    bool operator==(const Settings&) const = default;
};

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

// Reads a Settings record from a JSON value by the record's rules: the six
// keys matched exactly, other keys skipped, a missing text absent, a missing
// start_minimized false; a text takes a string or null, start_minimized only
// true or false. The error describes the first mismatch.
rt::Result<Settings, std::string> settings_from_json(const nlohmann::json& value);

// settings.json's text for the record: two-space indentation, one member a
// line, all six keys in record order, null for an absent text, no line break
// after the closing brace.
std::string settings_file_text(const Settings& settings);

// The record as a JSON object in record order (the settings query's answer).
nlohmann::ordered_json settings_to_json(const Settings& settings);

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
