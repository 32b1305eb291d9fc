#pragma once
// The check both session ends apply to every CallSignal they read, before
// anything else is done with it. A signal that fails is dropped without a
// reply, a log line or an event.

#include <cstddef>

#include "protocol/messages.h"

namespace kestavon::protocol {

inline constexpr std::size_t MAX_CALL_SDP_BYTES = 65'536;  // offer, answer
inline constexpr std::size_t MAX_ICE_CANDIDATE_BYTES = 65'536;
inline constexpr std::size_t MAX_ICE_SDP_MID_BYTES = 256;

// False for a signal without a member, an offer or answer over 65,536 bytes,
// or an ICE candidate over 65,536 bytes or with an sdp_mid over 256 bytes
// (lengths in bytes of the UTF-8 text). ring and hangup always pass.
bool call_signal_acceptable(const CallSignal& signal);

}  // namespace kestavon::protocol
