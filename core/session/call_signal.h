#pragma once
// A call-signalling message in the form the user interface and the commands
// use, and its mapping to and from the control protocol's CallSignal. Both
// session ends turn a received signal into this form only through
// call_signal_from_wire, which applies the size check.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "protocol/messages.h"

namespace kestavon::session {

namespace call {
struct Ring {
    friend bool operator==(const Ring&, const Ring&) = default;
};
struct Offer {
    std::string sdp;
    friend bool operator==(const Offer&, const Offer&) = default;
};
struct Answer {
    std::string sdp;
    friend bool operator==(const Answer&, const Answer&) = default;
};
struct Ice {
    std::string candidate;
    std::string sdp_mid;
    std::uint32_t sdp_mline_index = 0;
    friend bool operator==(const Ice&, const Ice&) = default;
};
struct Hangup {
    friend bool operator==(const Hangup&, const Hangup&) = default;
};
}  // namespace call

using CallSignal = std::variant<call::Ring, call::Offer, call::Answer, call::Ice, call::Hangup>;

// Ring as ring = true, Offer as offer = sdp, Answer as answer = sdp, Ice as
// ice {candidate, sdp_mid, sdp_mline_index}, Hangup as hangup = true. No size
// limit: the receiving end enforces it.
protocol::CallSignal call_signal_to_wire(const CallSignal& signal);

// A received signal in the user interface's form; none for a signal without a
// member and for one the size check refuses (an sdp or candidate over 65,536
// bytes, an sdp_mid over 256 bytes). Ring and hangup count whatever their
// flag says.
std::optional<CallSignal> call_signal_from_wire(const protocol::CallSignal& signal);

}  // namespace kestavon::session
