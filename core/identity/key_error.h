#pragma once
// The error of key handling: a stored seed of the wrong length, or a key
// document that cannot be built.

#include <string>

namespace kestavon::identity {

struct KeyError {
    // Only variant: Invalid, with what was wrong.
    std::string text;

    static KeyError invalid(std::string text) { return KeyError{std::move(text)}; }
    std::string message() const { return "ungültiger Schlüssel: " + text; }
};

}  // namespace kestavon::identity
