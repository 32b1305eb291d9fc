#pragma once

#include <string>
#include <string_view>

namespace kestavon::remote {

class InputError {
public:
    // Unavailable: the X server or its XTEST extension cannot be reached, so
    // no injector can be opened.
    enum class Kind { NotImplemented, PermissionDenied, Invalid, Unavailable };

    static InputError not_implemented() { return {Kind::NotImplemented, {}}; }
    static InputError permission_denied() { return {Kind::PermissionDenied, {}}; }
    // `reason` is one of the injector's fixed texts.
    static InputError invalid(std::string_view reason) { return {Kind::Invalid, std::string(reason)}; }
    static InputError unavailable(std::string reason) { return {Kind::Unavailable, std::move(reason)}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }  // Invalid, Unavailable
    std::string message() const;

    friend bool operator==(const InputError&, const InputError&) = default;

private:
    InputError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
};

}  // namespace kestavon::remote
