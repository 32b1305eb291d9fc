#pragma once
// The account client's own error records, and the record of a refusal by the
// service.

#include <nlohmann/json.hpp>

#include <string_view>

#include "service/ui_error.h"

namespace kestavon::account {

// No usable account-service address is set.
core::UiError no_api_error();
// An authenticated call without a usable stored token.
core::UiError unauthenticated_error();
// The exchange with `url` (the request's own URL) failed: `error` is the HTTP
// client's description.
core::UiError unreachable_error(std::string_view url, std::string_view error);

// A reply with a status outside 200–299 and body value `reply`: the code is
// the string "error"."code" (an empty one included), else "http_error"; the
// message is the string "error"."message", else
// "Konto-Server antwortete mit HTTP <status> <reason phrase>".
core::UiError refusal_error(long status, const nlohmann::json& reply);

}  // namespace kestavon::account
