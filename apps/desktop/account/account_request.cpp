/*
 * Turns one account call into a chain of HTTP hops and maps the outcome to a JSON value or an
 * error record. The address is checked first, then the token is read and the body serialised, and
 * a loop performs hops until a reply is no redirect or one that may not be followed. All hops
 * share one deadline, and network errors name the first URL, whichever hop failed. The final
 * status then decides between value and refusal, and a 401 on an authenticated call also clears
 * the stored token.
 */
#include "account/account_request.h"

#include <asio/this_coro.hpp>
#include <curl/curl.h>
#include <sodium.h>

#include <chrono>

#include "account/account_errors.h"
#include "account/account_token.h"
#include "account/base_address.h"
#include "account/http_hop.h"
#include "account/redirect_policy.h"
#include "account/reply_body.h"

namespace kestavon::account {
namespace {

void wipe(std::string& s) {
    if (!s.empty()) sodium_memzero(s.data(), s.size());
}

// Descends through arrays and objects and zeroes string values in place; their lengths stay, so
// the value keeps its shape.
void wipe_strings(nlohmann::json& value) {
    if (value.is_string()) {
        wipe(*value.get_ptr<std::string*>());
    } else if (value.is_structured()) {
        for (auto& v : value) wipe_strings(v);
    }
}

// Wipes the texts it holds when it goes: the token, its header line, the
// body (a password may be in it) as JSON and as text.
struct Secrets {
    std::optional<std::string> token;
    std::string authorization;
    std::optional<std::string> body;
    // Not owned: it points into the coroutine's `request` parameter, which outlives this local, so
    // the destructor can still reach it. Moving the body out or resetting it earlier would break
    // that.
    nlohmann::json* body_value = nullptr;
    Secrets() = default;
    Secrets(const Secrets&) = delete;
    Secrets& operator=(const Secrets&) = delete;
    ~Secrets() {
        if (token) wipe(*token);
        wipe(authorization);
        if (body) wipe(*body);
        if (body_value) wipe_strings(*body_value);
    }
};

}  // namespace

std::string_view method_name(Method method) {
    switch (method) {
        case Method::Get: return "GET";
        case Method::Post: return "POST";
        case Method::Patch: return "PATCH";
        case Method::Delete: return "DELETE";
    }
    return "GET";
}

// The parameters are taken by value because the coroutine frame must keep them alive across its
// suspensions, after the caller's own objects may be gone.
asio::awaitable<AccountResult> account_request(ClientConfig config, std::optional<std::string> api_url,
                                               std::shared_ptr<identity::KeyStore> key_store,
                                               AccountRequest request) {
    const auto base = api_url ? usable_base(*api_url) : std::nullopt;
    // Tested before the token is read, so a missing address is reported as "no_api" even when
    // nobody is signed in.
    if (!base) co_return rt::err(no_api_error());
    const std::string url = request_url(*base, request.path);

    Secrets secrets;
    if (request.authenticated) {
        secrets.token = read_account_token(*key_store);
        if (!secrets.token) co_return rt::err(unauthenticated_error());
        secrets.authorization = "Authorization: Bearer " + *secrets.token;
    }
    if (request.body) {
        secrets.body_value = &*request.body;
        // Texts that are not UTF-8 cannot reach here (arguments are read
        // strictly); replacing keeps a stray byte from throwing.
        secrets.body = request.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    const bool sensitive = request.authenticated || request.body.has_value();
    const bool loopback_base = is_loopback_http(*base);

    const auto executor = co_await asio::this_coro::executor;
    // One budget for the whole chain: with a total of 20 s and a first hop of 15 s, the second hop
    // gets about 5 s.
    const auto deadline = std::chrono::steady_clock::now() + config.timings.exchange_total;
    std::string method(method_name(request.method));
    bool keeps_body = true;
    std::string hop_url = url;
    HopReply reply;
    for (int redirects = 0;; ++redirects) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) co_return rt::err(unreachable_error(url, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
        HopRequest hop;
        hop.method = method;
        hop.url = hop_url;
        hop.headers.push_back("User-Agent: " + std::string(kUserAgent));
        // Each hop of an authenticated call carries the token, redirect targets included. That is
        // why follow_redirect is given `sensitive` and the base before a new target is accepted.
        if (request.authenticated) hop.headers.push_back(secrets.authorization);
        if (secrets.body && keeps_body) {
            hop.headers.push_back("Content-Type: application/json");
            hop.body = *secrets.body;
        }
        const std::string scheme = url_scheme(hop_url);
        hop.allow_http = loopback_base;
        hop.timeout = left;
        hop.proxy = proxy_for(scheme.empty() ? "https" : scheme, config.env);
        hop.ca_file = config.ca_file;
        hop.max_body = config.max_reply_bytes;
        auto done = co_await perform_hop(executor, std::move(hop));
        if (!done) {
            if (done.error().no_client) co_return rt::err(core::ui_error("network", done.error().text));
            co_return rt::err(unreachable_error(url, done.error().text));
        }
        reply = std::move(done).value();
        if (!reply.redirect_url || !is_redirect_status(reply.status)) break;
        const auto next = follow_redirect(reply.status, method, *base, *reply.redirect_url, sensitive);
        // A redirect that may not be followed ends the loop as the final reply; its 3xx status is
        // then reported as a refusal.
        if (!next) break;
        // `redirects` counts those already followed. Ten are allowed, so the eleventh hop may
        // still answer, but another redirect from it that could be followed fails the call.
        if (redirects == kMaxRedirects) {
            co_return rt::err(unreachable_error(url, curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)));
        }
        method = next->method;
        // Once a redirect has dropped the body, no later one brings it back.
        keeps_body = keeps_body && next->keeps_body;
        hop_url = *reply.redirect_url;
    }

    const bool success = reply.status >= 200 && reply.status <= 299;
    if (reply.body_error) {
        // A success whose body broke off would read as an empty success
        // (no devices, signed out); a refusal is reported anyway.
        if (success) co_return rt::err(unreachable_error(url, *reply.body_error));
        // Drops the partial text so that half a JSON document is not parsed; the refusal then
        // rests on the status alone.
        reply.body.clear();
    }
    nlohmann::json value = reply_value(reply.body, reply.content_type);
    if (success) co_return value;
    // A 401 on a call sent without the token says nothing about the stored one, so that one stays.
    if (reply.status == 401 && request.authenticated) {
        // The service no longer accepts the token: signed out. A failed
        // deletion leaves the answer as it is.
        (void)write_account_token(*key_store, std::nullopt);
    }
    co_return rt::err(refusal_error(reply.status, value));
}

}  // namespace kestavon::account
