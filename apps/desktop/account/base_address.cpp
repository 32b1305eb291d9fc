#include "account/base_address.h"

#include <algorithm>

namespace kestavon::account {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kLoopbackPrefixes[] = {"http://127.0.0.1", "http://localhost"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What may follow a loopback host: nothing, a path, or a port that ends the
// address or is followed by a path.
bool loopback_rest_ok(std::string_view rest) {
    if (rest.empty() || rest.front() == '/') return true;
    if (rest.front() != ':') return false;
    rest.remove_prefix(1);
    const auto digits = std::find_if_not(rest.begin(), rest.end(), is_digit) - rest.begin();
    if (digits == 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(digits));
    return rest.empty() || rest.front() == '/';
}

}  // namespace

bool is_loopback_http(std::string_view base) {
    return std::any_of(std::begin(kLoopbackPrefixes), std::end(kLoopbackPrefixes), [&](std::string_view prefix) {
        return base.starts_with(prefix) && loopback_rest_ok(base.substr(prefix.size()));
    });
}

std::optional<std::string> usable_base(std::string_view api_url) {
    if (!api_url.starts_with(kHttps) && !is_loopback_http(api_url)) return std::nullopt;
    while (api_url.ends_with('/')) api_url.remove_suffix(1);
    return std::string(api_url);
}

}  // namespace kestavon::account
