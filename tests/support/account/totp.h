#pragma once
// Time-based one-time codes (RFC 6238: HMAC-SHA-1, 30-second steps, six
// digits) and the base32 text (RFC 4648, no padding) their secrets travel in,
// for the test account service and the tests that sign in with a second
// factor.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestavon::testsupport {

std::string base32_encode(const std::vector<std::uint8_t>& bytes);
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

// The six-digit code of `secret_base32` for the step holding `at`; empty for
// a secret that is not base32.
std::string totp_code(std::string_view secret_base32, std::chrono::system_clock::time_point at);

}  // namespace kestavon::testsupport
