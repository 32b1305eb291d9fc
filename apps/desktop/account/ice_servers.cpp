#include "account/ice_servers.h"

#include <string_view>

namespace kestavon::account {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Host names the browser's ICE parser takes: letters, digits, the URL's
// unreserved and sub-delimiter signs, percent escapes and non-ASCII bytes.
// Anything else ('@', '/', '#', '[', white space, controls …) makes it throw
// or is too odd to hand on.
bool is_host_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return true;
    if (is_alpha(c) || is_digit(c)) return true;
    return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool is_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// "host", "host:port", "[v6]" or "[v6]:port".
bool is_host_and_port(std::string_view text) {
    std::string_view after_host;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        for (const char c : text.substr(1, close - 1)) {
            if (!is_hex(c) && c != ':' && c != '.') return false;
        }
        after_host = text.substr(close + 1);
    } else {
        const auto colon = text.find(':');
        const auto host = text.substr(0, colon);
        if (host.empty()) return false;
        for (const char c : host) {
            if (!is_host_char(c)) return false;
        }
        after_host = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    if (after_host.empty()) return true;
    return after_host.front() == ':' && is_port(after_host.substr(1));
}

enum class Scheme { stun, turn };

// The scheme of a URL the browser's peer connection takes without throwing:
// after the C0 controls and spaces a URL parser strips, stun: or stuns: with
// a host and optional port and nothing else, or turn: or turns: with the same
// and at most "?transport=udp" or "?transport=tcp". Stricter than the
// browser where it is lax about odd hosts: an entry dropped costs the call
// one way through, an entry that throws costs it the whole peer connection.
std::optional<Scheme> scheme_of_valid_url(std::string_view url) {
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto scheme_text = url.substr(0, colon);
    Scheme scheme;
    if (equals_ignoring_case(scheme_text, "stun") || equals_ignoring_case(scheme_text, "stuns")) {
        scheme = Scheme::stun;
    } else if (equals_ignoring_case(scheme_text, "turn") || equals_ignoring_case(scheme_text, "turns")) {
        scheme = Scheme::turn;
    } else {
        return std::nullopt;
    }
    auto rest = url.substr(colon + 1);
    const auto question = rest.find('?');
    if (question != std::string_view::npos) {
        if (scheme != Scheme::turn) return std::nullopt;
        const auto query = rest.substr(question + 1);
        constexpr std::string_view key = "transport=";
        if (!query.starts_with(key)) return std::nullopt;
        const auto transport = query.substr(key.size());
        if (!equals_ignoring_case(transport, "udp") && !equals_ignoring_case(transport, "tcp")) return std::nullopt;
        rest = rest.substr(0, question);
    }
    if (!is_host_and_port(rest)) return std::nullopt;
    return scheme;
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<IceServer> turn_entry(const nlohmann::json& reply) {
    if (!reply.is_object()) return std::nullopt;
    const auto urls = reply.find("urls");
    if (urls == reply.end() || !urls->is_array()) return std::nullopt;
    IceServer server;
    for (const auto& url : *urls) {
        if (url.is_string()) server.urls.push_back(url.get<std::string>());
    }
    server.username = string_member(reply, "username");
    server.credential = string_member(reply, "credential");
    return server;
}

namespace {

bool has_credentials(const IceServer& server) {
    return server.username && !server.username->empty() && server.credential && !server.credential->empty();
}

bool url_accepted(const std::string& url, bool with_credentials) {
    const auto scheme = scheme_of_valid_url(url);
    return scheme && (*scheme != Scheme::turn || with_credentials);
}

}  // namespace

bool accepted_by_peer_connection(const IceServer& server) {
    if (server.urls.empty()) return false;
    const bool credentials = has_credentials(server);
    for (const auto& url : server.urls) {
        if (!url_accepted(url, credentials)) return false;
    }
    return true;
}

std::optional<IceServer> usable_part(IceServer server) {
    const bool credentials = has_credentials(server);
    std::erase_if(server.urls,
                  [credentials](const std::string& url) { return !url_accepted(url, credentials); });
    if (server.urls.empty()) return std::nullopt;
    return server;
}

nlohmann::ordered_json ice_servers_json(const std::vector<IceServer>& servers) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : servers) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["urls"] = s.urls;
        if (s.username) entry["username"] = *s.username;
        if (s.credential) entry["credential"] = *s.credential;
        list.push_back(std::move(entry));
    }
    return list;
}

}  // namespace kestavon::account
