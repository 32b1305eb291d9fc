/*
 * Checks call_signal_acceptable against a table in which each row builds a signal through its own
 * function and names the verdict it must get. For the offer and sdp_mid the rows sit on both sides
 * of the limit: the last accepted size, and one byte more, which is refused.
 */
#include "protocol/call_signal_check.h"

#include <gtest/gtest.h>

#include <functional>

namespace kestavon::protocol {
namespace {

TEST(CallSignalCheck, LimitsOfEachMember) {
    struct Case {
        const char* name;
        std::function<void(CallSignal&)> fill;
        bool passes;
    };
    const Case cases[] = {
        {"no member", [](CallSignal&) {}, false},
        {"ring false is still a ring", [](CallSignal& s) { s.set_ring(false); }, true},
        {"hangup", [](CallSignal& s) { s.set_hangup(true); }, true},
        {"offer of 65536 bytes", [](CallSignal& s) { s.set_offer(std::string(65536, 'o')); }, true},
        {"offer of 65537 bytes", [](CallSignal& s) { s.set_offer(std::string(65537, 'o')); }, false},
        {"answer of 65537 bytes", [](CallSignal& s) { s.set_answer(std::string(65537, 'a')); }, false},
        // Bytes, not characters: 32,769 two-byte characters are 65,538 bytes.
        {"answer counted in bytes",
         [](CallSignal& s) {
             // Counted as characters, 32,769 would stay below 65,536 and pass, so this row fails
             // when the check counts characters instead of bytes.
             std::string t;
             for (int i = 0; i < 32769; ++i) t += "ä";
             s.set_answer(t);
         },
         false},
        {"sdp_mid of 256 bytes", [](CallSignal& s) { s.mutable_ice()->set_sdp_mid(std::string(256, 'm')); },
         true},
        {"sdp_mid of 257 bytes", [](CallSignal& s) { s.mutable_ice()->set_sdp_mid(std::string(257, 'm')); },
         false},
        {"candidate of 65537 bytes",
         [](CallSignal& s) { s.mutable_ice()->set_candidate(std::string(65537, 'c')); }, false},
        {"empty ice candidate", [](CallSignal& s) { s.mutable_ice(); }, true},
    };
    for (const auto& c : cases) {
        // A fresh signal for each row, so no member set by an earlier row remains.
        CallSignal s;
        c.fill(s);
        EXPECT_EQ(call_signal_acceptable(s), c.passes) << c.name;
    }
}

}  // namespace
}  // namespace kestavon::protocol
