#pragma once
// The nine-digit device ID that the rendezvous server assigns: 100000000 to
// 999999999, the last digit the Luhn check digit of the first eight.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace kestavon::identity {

using DeviceId = std::uint64_t;

class DeviceIdError {
public:
    enum class Kind { WrongLength, InvalidChars, BadCheckDigit };

    static constexpr DeviceIdError wrong_length() { return DeviceIdError(Kind::WrongLength); }
    static constexpr DeviceIdError invalid_chars() { return DeviceIdError(Kind::InvalidChars); }
    static constexpr DeviceIdError bad_check_digit() { return DeviceIdError(Kind::BadCheckDigit); }

    constexpr Kind kind() const { return kind_; }
    const char* message() const;
    friend constexpr bool operator==(DeviceIdError, DeviceIdError) = default;

private:
    constexpr explicit DeviceIdError(Kind k) : kind_(k) {}
    Kind kind_;
};

// What a user typed: white space (every Unicode White_Space character) and
// hyphens are ignored, the rest must be nine ASCII digits forming a valid ID.
rt::Result<DeviceId, DeviceIdError> parse_device_id(std::string_view text);

// A number from the rendezvous server or the key store.
rt::Result<DeviceId, DeviceIdError> check_device_id(std::uint64_t number);

// "123 456 782".
std::string format_device_id(DeviceId id);

}  // namespace kestavon::identity
