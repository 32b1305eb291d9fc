#pragma once
// Which account-service addresses the client talks to, and the URL of one
// request under such an address.

#include <optional>
#include <string>
#include <string_view>

namespace kestavon::account {

// The base of every request: `api_url` with all its trailing "/" removed, when
// it begins, byte for byte, with "https://", or with "http://127.0.0.1" or
// "http://localhost" as the whole host (followed by nothing, by "/…", or by
// ":" and decimal digits that end the address or are followed by "/"). No
// white space is trimmed and nothing behind "https://" is examined. None for
// every other address.
std::optional<std::string> usable_base(std::string_view api_url);

// True when `base` (a usable base) is one of the two plain-http loopback
// forms.
bool is_loopback_http(std::string_view base);

// The base followed directly by the request's path.
inline std::string request_url(std::string_view base, std::string_view path) {
    std::string url(base);
    url += path;
    return url;
}

}  // namespace kestavon::account
