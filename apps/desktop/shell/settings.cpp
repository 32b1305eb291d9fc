#include "shell/settings.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <array>
#include <climits>

#include "identity/utf8.h"

namespace kestavon::desktop {
namespace {

using nlohmann::json;

constexpr std::string_view kDefaultDeviceLabel = "KESTAVON-Gerät";

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::optional<std::string> valid_text(std::optional<std::string> value) {
    if (value && !identity::is_valid_utf8(*value)) value.reset();
    return value;
}

std::optional<std::string> non_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

const char* kind_name(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return "a number";
        case json::value_t::string: return "a string";
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        default: return "an unknown value";
    }
}

json text_or_null(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
    while (!text.empty()) {
        const auto cp = identity::decode_utf8(text);
        if (!is_unicode_space(cp.value)) break;
        text.remove_prefix(cp.length);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) {
            --start;
        }
        const auto cp = identity::decode_utf8(text.substr(start));
        if (cp.length != text.size() - start || !is_unicode_space(cp.value)) break;
        text.remove_suffix(cp.length);
    }
    return text;
}

Settings default_settings(const identity::EnvLookup& env, const BuiltinDefaults& builtin) {
    Settings s;
    if (auto addr = valid_text(env("KESTAVON_RENDEZVOUS"))) {
        s.rendezvous_addr = std::move(*addr);
    } else if (!builtin.rendezvous_host.empty()) {
        s.rendezvous_addr = builtin.rendezvous_host + ":21116";
    }
    if (auto key = valid_text(env("KESTAVON_RENDEZVOUS_KEY"))) {
        s.rendezvous_key_hex = std::move(*key);
    } else {
        s.rendezvous_key_hex = non_empty(builtin.rendezvous_key_hex);
    }
    if (!builtin.stun_server.empty()) {
        s.stun_server = builtin.stun_server;
    } else if (!builtin.rendezvous_host.empty()) {
        s.stun_server = "stun:" + builtin.rendezvous_host + ":3478";
    }
    s.api_url = non_empty(builtin.api_url);
    return s;
}

rt::Result<Settings, std::string> settings_from_json(const json& value) {
    if (!value.is_object()) {
        return rt::err(fmt::format("expected an object for the settings, found {}", kind_name(value)));
    }
    Settings s;
    const auto text = [&](const char* key, std::optional<std::string>& field) -> std::optional<std::string> {
        const auto it = value.find(key);
        if (it == value.end() || it->is_null()) return std::nullopt;
        if (!it->is_string()) return fmt::format("`{}`: expected a string or null, found {}", key, kind_name(*it));
        field = it->get<std::string>();
        return std::nullopt;
    };
    for (auto [key, field] : std::array<std::pair<const char*, std::optional<std::string>*>, 5>{{
             {"device_name", &s.device_name},
             {"rendezvous_addr", &s.rendezvous_addr},
             {"rendezvous_key_hex", &s.rendezvous_key_hex},
             {"stun_server", &s.stun_server},
             {"api_url", &s.api_url},
         }}) {
        if (auto e = text(key, *field)) return rt::err(std::move(*e));
    }
    if (const auto it = value.find("start_minimized"); it != value.end()) {
        if (!it->is_boolean()) {
            return rt::err(fmt::format("`start_minimized`: expected true or false, found {}", kind_name(*it)));
        }
        s.start_minimized = it->get<bool>();
    }
    return s;
}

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
    const auto member = [](std::string& out, std::string_view key, const json& v, bool last) {
        fmt::format_to(std::back_inserter(out), "  \"{}\": {}{}\n", key, v.dump(), last ? "" : ",");
    };
    std::string out = "{\n";
    member(out, "device_name", text_or_null(s.device_name), false);
    member(out, "rendezvous_addr", text_or_null(s.rendezvous_addr), false);
    member(out, "rendezvous_key_hex", text_or_null(s.rendezvous_key_hex), false);
    member(out, "start_minimized", json(s.start_minimized), false);
    member(out, "stun_server", text_or_null(s.stun_server), false);
    member(out, "api_url", text_or_null(s.api_url), true);
    out += "}";
    return out;
}

rt::Result<std::optional<net::RendezvousConfig>, std::string> rendezvous_config(const Settings& settings) {
    if (!settings.rendezvous_addr || !settings.rendezvous_key_hex || settings.rendezvous_addr->empty() ||
        settings.rendezvous_key_hex->empty()) {
        return std::optional<net::RendezvousConfig>();
    }
    auto address = net::RendezvousAddress::parse(trim_unicode(*settings.rendezvous_addr));
    if (!address) return rt::err(std::move(address).error());
    const auto key = net::parse_server_key(trim_unicode(*settings.rendezvous_key_hex));
    if (!key) return rt::err(std::string("Serverschlüssel muss 64 Hex-Zeichen haben"));
    return std::optional<net::RendezvousConfig>(net::RendezvousConfig{std::move(address).value(), *key});
}

std::string resolve_device_label(const Settings& settings, const identity::EnvLookup& env,
                                 const HostNameLookup& host_name) {
    if (settings.device_name && !trim_unicode(*settings.device_name).empty()) return *settings.device_name;
    if (auto name = valid_text(env("COMPUTERNAME"))) return *name;
    if (auto name = valid_text(env("HOSTNAME"))) return *name;
    if (host_name) {
        if (auto name = host_name()) return *name;
    }
    return std::string(kDefaultDeviceLabel);
}

std::optional<std::string> system_host_name() {
    std::array<char, HOST_NAME_MAX + 1> buf{};
    if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
    std::string name(buf.data());
    if (name.empty() || !identity::is_valid_utf8(name)) return std::nullopt;
    return name;
}

}  // namespace kestavon::desktop
