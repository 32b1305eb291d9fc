/*
 * Decides from a redirect's status, method and addresses whether another request may follow and in
 * what form. Both addresses are split by libcurl's own URL parser into scheme, host and port, and
 * the checks run on those parts rather than on the text. An address that cannot be split refuses
 * the redirect.
 */
#include "account/redirect_policy.h"

#include <curl/curl.h>

#include <memory>

#include "account/base_address.h"

namespace kestavon::account {
namespace {

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

std::string lower_ascii(std::string s) {
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Scheme, host and port (the scheme's default when none is written) as
// libcurl reads the URL, or none when it cannot.
std::optional<Origin> origin_of(std::string_view url) {
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u) return std::nullopt;
    const std::string text(url);
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    const auto part = [&u](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(u.get(), which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
        std::string s(value);
        // libcurl allocates each part separately, so freeing the URL handle would not release it.
        curl_free(value);
        return s;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return Origin{lower_ascii(*scheme), lower_ascii(*host), *port};
}

bool is_loopback_name(std::string_view host) { return host == "127.0.0.1" || host == "localhost"; }

}  // namespace

bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string url_scheme(std::string_view url) {
    const auto origin = origin_of(url);
    return origin ? origin->scheme : std::string();
}

std::optional<NextHop> follow_redirect(long status, std::string_view method, std::string_view base,
                                       std::string_view target, bool sensitive) {
    if (!is_redirect_status(status)) return std::nullopt;
    const auto to = origin_of(target);
    const auto from = origin_of(base);
    if (!to || !from) return std::nullopt;
    if (to->scheme == "http") {
        if (!is_loopback_http(base) || !is_loopback_name(to->host)) return std::nullopt;
    } else if (to->scheme != "https") {
        return std::nullopt;
    }
    // The comparison is with the call's base, not the previous hop, so a chain cannot drift away
    // step by step.
    if (sensitive && *to != *from) return std::nullopt;
    // A DELETE answered with 303 goes on as GET, while a PATCH answered with 302 stays a PATCH
    // with its body.
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) return NextHop{"GET", false};
    return NextHop{std::string(method), true};
}

}  // namespace kestavon::account
