#pragma once
// The account service client: one call of the service as one HTTPS exchange
// (with the redirects it may follow), answered with the reply's JSON value or
// an error record.
//
// Every call stands alone: it checks the address anew, builds its own HTTP
// client (no connection is shared between calls), reads the token anew, and
// keeps nothing afterwards, except that a 401 on an authenticated call
// deletes the stored token. The client writes no log: a failure reaches the
// user only as the error record.

#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "account/timings.h"
#include "identity/data_dir.h"
#include "identity/key_store.h"
#include "runtime/result.h"
#include "service/ui_error.h"

namespace kestavon::account {

enum class Method { Get, Post, Patch, Delete };

std::string_view method_name(Method method);

// One call, as a command describes it.
struct AccountRequest {
    Method method = Method::Get;
    // With its leading slash ("/v1/me"), appended to the base unchanged.
    std::string path;
    // Sent as compact JSON, keys in ascending byte order; none: no body.
    std::optional<nlohmann::json> body;
    // The stored token is required and sent as a bearer token; otherwise it
    // is neither read nor sent.
    bool authenticated = false;
};

inline constexpr std::string_view kUserAgent = "KESTAVON-Desktop/0.1.0";
inline constexpr int kMaxRedirects = 10;
inline constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;

// What the program's start (or a test) fixes for every call.
struct ClientConfig {
    Timings timings;
    // Proxy variables are read through it.
    identity::EnvLookup env;
    // Certificate authorities to trust instead of the system's store (tests).
    std::optional<std::string> ca_file;
    // A reply body past this size is not read on (a flooding server would
    // otherwise fill the memory within the 20 s): the call fails as one whose
    // body broke off.
    std::size_t max_reply_bytes = kMaxReplyBytes;
};

using AccountResult = rt::Result<nlohmann::json, core::UiError>;

// The call under `api_url` (the setting as copied by the caller). Results:
// the reply value for a 2xx status (null for an empty or non-JSON body), or
// "no_api", "unauthenticated", "network" (no reply, or a 2xx body that broke
// off), the service's own code, "http_error".
asio::awaitable<AccountResult> account_request(ClientConfig config, std::optional<std::string> api_url,
                                               std::shared_ptr<identity::KeyStore> key_store,
                                               AccountRequest request);

}  // namespace kestavon::account
