/*
 * Describes why a screen capture failed as a kind plus the one detail that kind needs. Callers
 * build errors through the static factories, then branch on kind() or show message().
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestavon::remote {

class CaptureError {
public:
    enum class Kind { NotImplemented, PermissionDenied, NoSuchMonitor, Failed };

    static CaptureError not_implemented(std::string_view what) {
        return {Kind::NotImplemented, 0, std::string(what)};
    }
    static CaptureError permission_denied() { return {Kind::PermissionDenied, 0, {}}; }
    static CaptureError no_such_monitor(std::uint32_t index) { return {Kind::NoSuchMonitor, index, {}}; }
    static CaptureError failed(std::string text) { return {Kind::Failed, 0, std::move(text)}; }

    Kind kind() const { return kind_; }
    std::uint32_t index() const { return index_; }     // NoSuchMonitor
    const std::string& text() const { return text_; }  // NotImplemented, Failed
    std::string message() const;

    // Compares all three fields; because the factories set unused ones to 0 or empty, two
    // permission_denied() errors are equal.
    friend bool operator==(const CaptureError&, const CaptureError&) = default;

private:
    // Private, so a kind cannot be paired with a detail that does not belong to it.
    CaptureError(Kind k, std::uint32_t i, std::string t) : kind_(k), index_(i), text_(std::move(t)) {}
    Kind kind_;
    std::uint32_t index_;
    std::string text_;
};

}  // namespace kestavon::remote
