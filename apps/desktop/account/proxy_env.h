#pragma once
// The proxy of an account-service request, from the environment. libcurl
// reads the variables itself but skips the upper-case HTTP_PROXY; the client
// reads them here instead and hands libcurl the outcome.

#include <string>
#include <string_view>

#include "identity/data_dir.h"

namespace kestavon::account {

struct ProxyChoice {
    std::string proxy;     // empty: none
    std::string no_proxy;  // the host list that bypasses it; empty: none
};

// For a URL of `scheme` ("https" or "http"): https_proxy, HTTPS_PROXY (or
// http_proxy, HTTP_PROXY), then all_proxy, ALL_PROXY, the lower-case name
// first, an empty value counting as unset; no_proxy, then NO_PROXY.
ProxyChoice proxy_for(std::string_view scheme, const identity::EnvLookup& env);

}  // namespace kestavon::account
