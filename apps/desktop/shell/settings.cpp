/*
 * Converts the settings record from and to JSON. The reader starts from a default record, fills in
 * what the value holds and stops at the first mismatch. The two writers produce the same members,
 * one as an object and one as the file's text. Each of the three spells out the keys itself, so a
 * new field has to be added in all of them.
 */
#include "shell/settings.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "shell/json_value_readers.h"

namespace kestavon::desktop {
namespace {

using nlohmann::json;

// An empty text stays "" and is not turned into null, so the two remain distinct after a save and
// a load.
json text_or_null(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

}  // namespace

rt::Result<Settings, std::string> settings_from_json(const json& value) {
    if (!value.is_object()) {
        return rt::err(fmt::format("expected an object for the settings, found {}", describe_json_value(value)));
    }
    Settings s;
    // The result is the error, so nullopt means success. A missing key and null both leave the
    // field absent.
    const auto text = [&](const char* key, std::optional<std::string>& field) -> std::optional<std::string> {
        const auto it = value.find(key);
        if (it == value.end() || it->is_null()) return std::nullopt;
        if (!it->is_string()) return fmt::format("`{}`: expected a string or null, found {}", key, describe_json_value(*it));
        field = it->get<std::string>();
        return std::nullopt;
    };
    // The pointers lead into `s`, so each text lands directly in the record. The array's order is
    // also the order in which mismatches are found.
    for (auto [key, field] : std::array<std::pair<const char*, std::optional<std::string>*>, 5>{{
             {"device_name", &s.device_name},
             {"rendezvous_addr", &s.rendezvous_addr},
             {"rendezvous_key_hex", &s.rendezvous_key_hex},
             {"stun_server", &s.stun_server},
             {"api_url", &s.api_url},
         }}) {
        if (auto e = text(key, *field)) return rt::err(std::move(*e));
    }
    // Unlike the texts, null is refused here: it is a present value that is not a boolean.
    if (const auto it = value.find("start_minimized"); it != value.end()) {
        if (!it->is_boolean()) {
            return rt::err(fmt::format("`start_minimized`: expected true or false, found {}", describe_json_value(*it)));
        }
        s.start_minimized = it->get<bool>();
    }
    return s;
}

// The ordered type is needed because plain nlohmann::json sorts its keys, which would put api_url
// first.
nlohmann::ordered_json settings_to_json(const Settings& s) {
    const auto text = [](const std::optional<std::string>& t) {
        return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["device_name"] = text(s.device_name);
    out["rendezvous_addr"] = text(s.rendezvous_addr);
    out["rendezvous_key_hex"] = text(s.rendezvous_key_hex);
    out["start_minimized"] = s.start_minimized;
    out["stun_server"] = text(s.stun_server);
    out["api_url"] = text(s.api_url);
    return out;
}

std::string settings_file_text(const Settings& s) {
    // Only the value goes through dump(), which quotes and escapes it; the key is written raw and
    // must need no escaping. dump() throws on a text that is not valid UTF-8.
    const auto member = [](std::string& out, std::string_view key, const json& v, bool last) {
        fmt::format_to(std::back_inserter(out), "  \"{}\": {}{}\n", key, v.dump(), last ? "" : ",");
    };
    std::string out = "{\n";
    member(out, "device_name", text_or_null(s.device_name), false);
    member(out, "rendezvous_addr", text_or_null(s.rendezvous_addr), false);
    member(out, "rendezvous_key_hex", text_or_null(s.rendezvous_key_hex), false);
    member(out, "start_minimized", json(s.start_minimized), false);
    member(out, "stun_server", text_or_null(s.stun_server), false);
    // Only the final member passes true, since JSON allows no comma before the closing brace. A
    // member added after it must take that over.
    member(out, "api_url", text_or_null(s.api_url), true);
    out += "}";
    return out;
}

}  // namespace kestavon::desktop
