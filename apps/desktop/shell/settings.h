#pragma once
// The user's persistent settings: the record and its JSON form, the same in
// settings.json, in the settings query and in the argument of the settings
// save. The rules around it (defaults, the rendezvous check, the device
// label) are in settings_rules.h.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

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

}  // namespace kestavon::desktop
