#pragma once
// Which redirects an account-service call follows. libcurl would send a
// 307/308 request's body (a password) wherever the Location points and keep
// the Authorization header across another port or scheme of the same host,
// so the client follows redirects itself, deciding on every hop:
//
// - only to https, or to plain http on 127.0.0.1 or localhost when the base
//   address itself is plain http on loopback;
// - a request that carries a body or the bearer token only to the base's
//   own scheme, host and port;
// - 303, and 301/302 after a POST, continue as GET without a body; 307 and
//   308 keep the method and the body.
//
// A redirect that is not followed is the call's reply like any other status.

#include <optional>
#include <string>
#include <string_view>

namespace kestavon::account {

// The statuses that redirect.
bool is_redirect_status(long status);

struct NextHop {
    std::string method;
    bool keeps_body = false;
};

// The hop to `target` (an absolute URL) after `status` to a `method`
// request, or none when it is not followed. `base` is the call's base
// address; `sensitive`: the call carries a body or the token.
std::optional<NextHop> follow_redirect(long status, std::string_view method, std::string_view base,
                                       std::string_view target, bool sensitive);

// The scheme of an absolute URL in lower case ("https"), empty when it has
// none that can be read.
std::string url_scheme(std::string_view url);

}  // namespace kestavon::account
