/*
 * Translates call signals between the program's variant and the protobuf message, one alternative
 * per member. Outgoing signals are converted unchecked, whereas incoming ones must pass
 * call_signal_acceptable before their fields are copied into a new variant value.
 */
#include "session/call_signal.h"

#include "protocol/call_signal_check.h"
#include "runtime/overloaded.h"

namespace kestavon::session {

protocol::CallSignal call_signal_to_wire(const CallSignal& signal) {
    protocol::CallSignal out;
    std::visit(rt::Overloaded{
                   [&](const call::Ring&) { out.set_ring(true); },
                   [&](const call::Offer& o) { out.set_offer(o.sdp); },
                   [&](const call::Answer& a) { out.set_answer(a.sdp); },
                   [&](const call::Ice& i) {
                       // Calling mutable_ice() already selects the ice member, so an Ice with
                       // empty texts and index 0 still counts as ice, not as an unset signal.
                       auto* ice = out.mutable_ice();
                       ice->set_candidate(i.candidate);
                       ice->set_sdp_mid(i.sdp_mid);
                       ice->set_sdp_mline_index(i.sdp_mline_index);
                   },
                   [&](const call::Hangup&) { out.set_hangup(true); },
               },
               signal);
    return out;
}

std::optional<CallSignal> call_signal_from_wire(const protocol::CallSignal& s) {
    if (!protocol::call_signal_acceptable(s)) return std::nullopt;
    switch (s.signal_case()) {
        case protocol::CallSignal::kRing: return call::Ring{};
        case protocol::CallSignal::kOffer: return call::Offer{s.offer()};
        case protocol::CallSignal::kAnswer: return call::Answer{s.answer()};
        case protocol::CallSignal::kIce:
            return call::Ice{s.ice().candidate(), s.ice().sdp_mid(), s.ice().sdp_mline_index()};
        case protocol::CallSignal::kHangup: return call::Hangup{};
        // An unset signal, like a case value not listed here, ends at the empty result below.
        case protocol::CallSignal::SIGNAL_NOT_SET: break;
    }
    return std::nullopt;
}

}  // namespace kestavon::session
