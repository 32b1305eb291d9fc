/*
 * Judges a call signal by the member that is set; a text whose size equals its limit still passes.
 */
#include "protocol/call_signal_check.h"

namespace kestavon::protocol {

bool call_signal_acceptable(const CallSignal& s) {
    switch (s.signal_case()) {
        case CallSignal::kRing:
        case CallSignal::kHangup: return true;
        case CallSignal::kOffer: return s.offer().size() <= MAX_CALL_SDP_BYTES;
        case CallSignal::kAnswer: return s.answer().size() <= MAX_CALL_SDP_BYTES;
        case CallSignal::kIce:
            return s.ice().candidate().size() <= MAX_ICE_CANDIDATE_BYTES &&
                   s.ice().sdp_mid().size() <= MAX_ICE_SDP_MID_BYTES;
        case CallSignal::SIGNAL_NOT_SET: return false;
    }
    // Reached only for a case value the switch does not list, which is refused.
    return false;
}

}  // namespace kestavon::protocol
