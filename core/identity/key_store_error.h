#pragma once
// The error of every key-store operation and of locating the data directory.

#include <string>

namespace kestavon::identity {

class KeyStoreError {
public:
    enum class Kind {
        Unavailable,  // there is no place to keep the identity
        Access,       // the operating system refused or failed an operation
    };

    static KeyStoreError unavailable(std::string text) { return {Kind::Unavailable, std::move(text)}; }
    static KeyStoreError access(std::string text) { return {Kind::Access, std::move(text)}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    std::string message() const;

private:
    KeyStoreError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
};

}  // namespace kestavon::identity
