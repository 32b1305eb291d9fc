#pragma once
// One HTTP request and its reply through libcurl, driven by the runtime's
// event loop (libcurl's multi-socket interface on asio descriptors and a
// timer), so a slow server never holds a thread. Each hop has a client of its
// own; redirects are not followed here (the caller decides on each).
//
// libcurl sends its own defaults besides the given headers: Host, Accept
// "*/*" and Content-Length for a body. No Accept-Encoding (replies are not
// compressed), no cookies, no "Expect: 100-continue". HTTP/2 when the server
// offers it in the TLS handshake. Never verbose: the diagnostics would show
// the Authorization header.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/proxy_env.h"
#include "runtime/result.h"

namespace kestavon::account {

struct HopRequest {
    std::string method;  // "GET", "POST", "PATCH", "DELETE"
    std::string url;
    // Whole header lines, "Name: value".
    std::vector<std::string> headers;
    std::optional<std::string> body;
    // Plain http is allowed for this hop (else https only).
    bool allow_http = false;
    std::chrono::milliseconds timeout{0};
    ProxyChoice proxy;
    // Certificate authorities to trust instead of the system's store.
    std::optional<std::string> ca_file;
    // The body is read up to this many bytes; a longer one counts as broken
    // off.
    std::size_t max_body = SIZE_MAX;
};

struct HopReply {
    long status = 0;
    std::optional<std::string> content_type;
    // The absolute address a Location header names, resolved against the URL.
    std::optional<std::string> redirect_url;
    std::string body;
    // The body broke off after the head arrived: libcurl's description.
    std::optional<std::string> body_error;
};

struct HopFailure {
    // No client could be made: the message is the text alone.
    bool no_client = false;
    // libcurl's description of the failure.
    std::string text;
};

// The reply once its body has been read, or why no reply head arrived.
// Runs on `executor`; cancelling the caller ends the exchange.
asio::awaitable<rt::Result<HopReply, HopFailure>> perform_hop(asio::any_io_executor executor, HopRequest request);

}  // namespace kestavon::account
