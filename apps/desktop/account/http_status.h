#pragma once
// HTTP status codes as the account client shows them to the user.

#include <string>
#include <string_view>

namespace kestavon::account {

// The reason phrase of the HTTP status code registry ("Not Found" for 404),
// or "<unknown status code>" for a code without one.
std::string_view reason_phrase(long status);

// "404 Not Found".
std::string status_text(long status);

}  // namespace kestavon::account
