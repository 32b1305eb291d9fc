#include "account/ice_servers.h"

namespace kestavon::account {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The URL's scheme in lower case and whether anything follows it, after the
// C0 controls and spaces around it are stripped as a URL parser does; none
// when it has no scheme.
struct SchemeAndRest {
    std::string scheme;
    bool has_rest = false;
};
std::optional<SchemeAndRest> scheme_of(std::string_view url) {
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
    if (url.empty() || !is_alpha(url.front())) return std::nullopt;
    SchemeAndRest out;
    std::size_t i = 0;
    for (; i < url.size() && url[i] != ':'; ++i) {
        const char c = url[i];
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
        out.scheme += ascii_lower(c);
    }
    if (i == url.size()) return std::nullopt;
    out.has_rest = i + 1 < url.size();
    return out;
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

bool accepted_by_peer_connection(const IceServer& server) {
    if (server.urls.empty()) return false;
    const bool has_credentials = server.username && server.credential;
    for (const auto& url : server.urls) {
        const auto parsed = scheme_of(url);
        if (!parsed || !parsed->has_rest) return false;
        const bool turn = parsed->scheme == "turn" || parsed->scheme == "turns";
        if (!turn && parsed->scheme != "stun" && parsed->scheme != "stuns") return false;
        if (turn && !has_credentials) return false;
    }
    return true;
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
