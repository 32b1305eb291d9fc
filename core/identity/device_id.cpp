/*
 * Turns text or bare numbers into checked nine-digit device IDs and prints them in groups of
 * three. Text is stripped of white space and hyphens, read as one number and handed to
 * check_device_id, so both sources pass the same range and Luhn test. The first test that fails
 * decides the error.
 */
#include "identity/device_id.h"

#include <fmt/format.h>

#include "identity/utf8.h"

namespace kestavon::identity {
namespace {

constexpr DeviceId kMinId = 100'000'000;
constexpr DeviceId kMaxId = 999'999'999;

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

// Works from the right; subtracting 9 from a doubled digit above 9 equals adding its two digits.
// For 12345678 the terms 7+7+3+5+8+3+4+1 give 38, so the check digit is 2. The outer % 10 turns 10
// into 0 when the sum is a multiple of ten.
unsigned luhn_check_digit(std::uint64_t payload) {
    unsigned sum = 0;
    bool doubled = true;  // the rightmost payload digit is doubled
    for (; payload > 0; payload /= 10, doubled = !doubled) {
        unsigned d = static_cast<unsigned>(payload % 10);
        if (doubled) {
            d *= 2;
            if (d > 9) d -= 9;
        }
        sum += d;
    }
    return (10 - sum % 10) % 10;
}

}  // namespace

const char* DeviceIdError::message() const {
    switch (kind_) {
        case Kind::WrongLength: return "Device-ID muss genau 9 Ziffern haben";
        case Kind::InvalidChars: return "Device-ID enthält ungültige Zeichen";
        case Kind::BadCheckDigit: return "Prüfziffer der Device-ID stimmt nicht";
    }
    return "";
}

rt::Result<DeviceId, DeviceIdError> parse_device_id(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    while (!text.empty()) {
        const CodePoint cp = decode_utf8(text);
        if (cp.value != U'-' && !is_white_space(cp.value)) kept.append(text.substr(0, cp.length));
        text.remove_prefix(cp.length);
    }
    // The size is in bytes and bounds the number below to nine digits, so the accumulation cannot
    // overflow.
    if (kept.size() != 9) return rt::err(DeviceIdError::wrong_length());

    std::string_view digits = kept;
    // A '+' uses up one of the nine places, so at most 99,999,999 remains and check_device_id
    // answers WrongLength instead of InvalidChars.
    if (digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return rt::err(DeviceIdError::invalid_chars());
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    return check_device_id(number);
}

rt::Result<DeviceId, DeviceIdError> check_device_id(std::uint64_t number) {
    if (number < kMinId || number > kMaxId) return rt::err(DeviceIdError::wrong_length());
    if (luhn_check_digit(number / 10) != number % 10) return rt::err(DeviceIdError::bad_check_digit());
    return DeviceId{number};
}

std::string format_device_id(DeviceId id) {
    const std::string digits = fmt::format("{:09}", id);
    return fmt::format("{} {} {}", digits.substr(0, 3), digits.substr(3, 3), digits.substr(6));
}

}  // namespace kestavon::identity
