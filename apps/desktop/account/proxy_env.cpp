/*
 * Picks the proxy settings for one request by asking the environment lookup for each variable in
 * turn and keeping the first value that is not empty.
 */
#include "account/proxy_env.h"

#include <initializer_list>

namespace kestavon::account {
namespace {

std::string first_set(const identity::EnvLookup& env, std::initializer_list<const char*> names) {
    // A null lookup gives an empty string, which ProxyChoice reads as no proxy.
    if (!env) return {};
    for (const char* name : names) {
        if (auto value = env(name); value && !value->empty()) return *value;
    }
    return {};
}

}  // namespace

ProxyChoice proxy_for(std::string_view scheme, const identity::EnvLookup& env) {
    ProxyChoice choice;
    choice.proxy = scheme == "http" ? first_set(env, {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
                                    : first_set(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    choice.no_proxy = first_set(env, {"no_proxy", "NO_PROXY"});
    return choice;
}

}  // namespace kestavon::account
