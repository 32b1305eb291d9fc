/*
 * Works out what the program uses where the settings leave something open. default_settings builds
 * a record from the environment and the built-in values; rendezvous_config and
 * resolve_device_label later interpret a record, whether loaded or default. Environment texts that
 * are not valid UTF-8 count as absent, so the next source gets its turn.
 */
#include "shell/settings_rules.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <climits>

#include "identity/utf8.h"

namespace kestavon::desktop {
namespace {

constexpr std::string_view kDefaultDeviceLabel = "KESTAVON-Gerät";

// These are the code points with Unicode's White_Space property. The zero width space U+200B lies
// just past the range below and is not trimmed.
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

// Checks only the encoding: an empty text is valid and passes, unlike in non_empty.
std::optional<std::string> valid_text(std::optional<std::string> value) {
    if (value && !identity::is_valid_utf8(*value)) value.reset();
    return value;
}

std::optional<std::string> non_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

// The result is a view into the caller's bytes and lives no longer than they do.
std::string_view trim_unicode(std::string_view text) {
    while (!text.empty()) {
        const auto cp = identity::decode_utf8(text);
        if (!is_unicode_space(cp.value)) break;
        text.remove_prefix(cp.length);
    }
    while (!text.empty()) {
        // Finds the start of the last character by stepping back over continuation bytes
        // (10xxxxxx), four bytes in all at most. For U+3000, stored as E3 80 80, it steps back
        // twice and decodes three bytes.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) {
            --start;
        }
        const auto cp = identity::decode_utf8(text.substr(start));
        // A length that does not reach the end exactly means a broken sequence; trimming stops
        // there and never cuts into a character.
        if (cp.length != text.size() - start || !is_unicode_space(cp.value)) break;
        text.remove_suffix(cp.length);
    }
    return text;
}

Settings default_settings(const identity::EnvLookup& env, const BuiltinDefaults& builtin) {
    Settings s;
    // An empty text from the lookup still wins over the built-in host, and rendezvous_config then
    // reads it as no rendezvous.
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
    // Derived from the built-in host only, so an address from the environment does not change it.
    // The host "relay" gives "stun:relay:3478".
    if (!builtin.stun_server.empty()) {
        s.stun_server = builtin.stun_server;
    } else if (!builtin.rendezvous_host.empty()) {
        s.stun_server = "stun:" + builtin.rendezvous_host + ":3478";
    }
    s.api_url = non_empty(builtin.api_url);
    return s;
}

// Success has two forms: an empty optional when address or key is absent or empty, and a full
// configuration. An error means that both were given but one does not parse.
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
    // Trimming only decides whether the name is blank; the name itself is returned with its
    // spaces.
    if (settings.device_name && !trim_unicode(*settings.device_name).empty()) return *settings.device_name;
    if (auto name = valid_text(env("COMPUTERNAME"))) return *name;
    if (auto name = valid_text(env("HOSTNAME"))) return *name;
    // The lookup may be an empty function, which must not be called.
    if (host_name) {
        if (auto name = host_name()) return *name;
    }
    return std::string(kDefaultDeviceLabel);
}

std::optional<std::string> system_host_name() {
    std::array<char, HOST_NAME_MAX + 1> buf{};
    // POSIX leaves open whether a truncated name is terminated. Passing one byte less than the
    // zeroed buffer keeps a final NUL in place.
    if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
    std::string name(buf.data());
    if (name.empty() || !identity::is_valid_utf8(name)) return std::nullopt;
    return name;
}

}  // namespace kestavon::desktop
