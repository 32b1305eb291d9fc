#pragma once
// Why a password exchange could not be finished: the peer's message was
// malformed. A wrong password is no PakeError; it shows as a code that does
// not verify.

namespace kestavon::security {

class PakeError {
public:
    enum class Kind {
        BadLength,  // the peer's message is not 33 bytes long
        BadSide,    // its first byte is not the other side's letter
        BadPoint,   // its 32 point bytes are no usable group element
    };

    static constexpr PakeError bad_length() { return PakeError(Kind::BadLength); }
    static constexpr PakeError bad_side() { return PakeError(Kind::BadSide); }
    static constexpr PakeError bad_point() { return PakeError(Kind::BadPoint); }

    constexpr Kind kind() const { return kind_; }
    const char* message() const;
    friend constexpr bool operator==(PakeError, PakeError) = default;

private:
    constexpr explicit PakeError(Kind k) : kind_(k) {}
    Kind kind_;
};

}  // namespace kestavon::security
