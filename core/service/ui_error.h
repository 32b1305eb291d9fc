#pragma once
// The error record every core operation hands to the user interface: a short
// snake_case code the page switches on, and a German message it can show as
// it stands.

#include <string>
#include <utility>

namespace kestavon::core {

struct UiError {
    std::string code;
    std::string message;

    // How log fields show it: "code: message".
    std::string display() const { return code + ": " + message; }

    friend bool operator==(const UiError&, const UiError&) = default;
};

inline UiError ui_error(std::string code, std::string message) {
    return UiError{std::move(code), std::move(message)};
}

}  // namespace kestavon::core
