/*
 * Checks the JSON text made from session events, and the float printing used for it, against fixed
 * strings and against independent parsers. Fixed strings pin the layout, including key order and
 * spacing, while arbitrary text is read back with nlohmann::json and floats with
 * `std::from_chars`. The float test covers chosen edge values and a repeatable random sample,
 * comparing each printed form with the one `std::to_chars` gives.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/session_json.h"

namespace kestavon::session {
namespace {

// Taking the event variant lets the tests pass a bare `event::Stats` or `event::Closed`, which
// converts on the call.
std::string text(const SessionEvent& e) {
    return to_json_text(e);
}

// The function under test appends to a string, so starting from an empty one leaves just the
// number.
std::string float_text(float f) {
    std::string out;
    append_json_float(out, f);
    return out;
}

// Compared as text and not as parsed JSON, so a changed key order, an added space or 30 in place
// of 30.0 fails here.
TEST(SessionJson, EveryEventAndStateInItsExactForm) {
    // The expected texts are raw strings: `\n` in them is a backslash and an n, the escape in the
    // JSON, while `\n` in an event's ordinary string is a real newline. 4294967295 is the largest
    // 32-bit unsigned value and must not turn negative, and 0.1f has to print as 0.1, not as the
    // longer decimal expansion of the stored float.
    const std::vector<std::pair<SessionEvent, std::string>> cases = {
        {event::State{state::Idle{}}, R"({"kind":"state","state":{"state":"idle"}})"},
        {event::State{state::Resolving{}}, R"({"kind":"state","state":{"state":"resolving"}})"},
        {event::State{state::Punching{}}, R"({"kind":"state","state":{"state":"punching"}})"},
        {event::State{state::Relaying{}}, R"({"kind":"state","state":{"state":"relaying"}})"},
        {event::State{state::Authenticating{}}, R"({"kind":"state","state":{"state":"authenticating"}})"},
        {event::State{state::Active{ConnectionPath::Lan}},
         R"({"kind":"state","state":{"state":"active","path":"lan"}})"},
        {event::State{state::Active{connection_path_of(0)}},
         R"({"kind":"state","state":{"state":"active","path":"direct"}})"},
        {event::State{state::Active{ConnectionPath::P2p}},
         R"({"kind":"state","state":{"state":"active","path":"p2p"}})"},
        {event::State{state::Active{ConnectionPath::Relay}},
         R"({"kind":"state","state":{"state":"active","path":"relay"}})"},
        {event::State{state::Reconnecting{}}, R"({"kind":"state","state":{"state":"reconnecting"}})"},
        {event::State{state::Closed{EndReason::Timeout}},
         R"({"kind":"state","state":{"state":"closed","reason":"timeout"}})"},
        {event::WaitingApproval{}, R"({"kind":"waiting_approval"})"},
        {event::Stats{42, 29.97f, 4500, 0.25f, "openh264"},
         R"({"kind":"stats","rtt_ms":42,"fps":29.97,"kbps":4500,"loss_percent":0.25,"encoder":"openh264"})"},
        // Whole numbers keep their fraction; an empty encoder name is still written.
        {event::Stats{0, 30.0f, 0, 0.0f, ""},
         R"({"kind":"stats","rtt_ms":0,"fps":30.0,"kbps":0,"loss_percent":0.0,"encoder":""})"},
        {event::Stats{4'294'967'295u, 0.1f, 4'294'967'295u, 100.0f, "x"},
         R"({"kind":"stats","rtt_ms":4294967295,"fps":0.1,"kbps":4294967295,"loss_percent":100.0,"encoder":"x"})"},
        {event::Closed{EndReason::Error, ""}, R"({"kind":"closed","reason":"error","detail":""})"},
        {event::Closed{EndReason::PeerRequest, "„Tschüss“ \"x\"\n"},
         R"({"kind":"closed","reason":"peer_request","detail":"„Tschüss“ \"x\"\n"})"},
        {event::Closed{EndReason::LocalRequest, ""},
         R"({"kind":"closed","reason":"local_request","detail":""})"},
        {event::Closed{EndReason::AuthFailed, "a"},
         R"({"kind":"closed","reason":"auth_failed","detail":"a"})"},
        {event::Closed{EndReason::ProtocolIncompatible, ""},
         R"({"kind":"closed","reason":"protocol_incompatible","detail":""})"},
        {event::Closed{EndReason::NetworkLost, ""},
         R"({"kind":"closed","reason":"network_lost","detail":""})"},
        {event::CallSignal{call::Ring{}}, R"({"kind":"call_signal","signal":{"type":"ring"}})"},
        {event::CallSignal{call::Offer{"v=0\r\n"}},
         R"({"kind":"call_signal","signal":{"type":"offer","sdp":"v=0\r\n"}})"},
        {event::CallSignal{call::Answer{""}},
         R"({"kind":"call_signal","signal":{"type":"answer","sdp":""}})"},
        {event::CallSignal{call::Ice{"candidate:1 1 udp", "", 0}},
         R"({"kind":"call_signal","signal":{"type":"ice","candidate":"candidate:1 1 udp","sdp_mid":"","sdp_mline_index":0}})"},
        {event::CallSignal{call::Hangup{}}, R"({"kind":"call_signal","signal":{"type":"hangup"}})"},
    };
    // EXPECT and not ASSERT, so one run reports every form that differs.
    for (const auto& [event, expected] : cases) EXPECT_EQ(text(event), expected);
}

// JSON has no notation for NaN or infinity. The key stays in place with null as its value, so the
// object keeps its shape.
TEST(SessionJson, NonFiniteFloatsBecomeNull) {
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(text(event::Stats{1, std::nanf(""), 2, inf, "e"}),
              R"({"kind":"stats","rtt_ms":1,"fps":null,"kbps":2,"loss_percent":null,"encoder":"e"})");
    // Negative infinity gives plain null too, without a sign in front, which would be invalid
    // JSON.
    EXPECT_EQ(float_text(-inf), "null");
}

// Texts reach the events from peers and errors: whatever bytes they hold, the
// result is JSON a strict reader takes, and it reads back as the text (with
// malformed UTF-8 replaced).
TEST(SessionJson, AnyTextGivesValidJsonThatReadsBack) {
    // `raw` goes into the event; `read_back` is what the parser must return, equal to `raw` unless
    // the bytes are malformed UTF-8.
    struct Case {
        std::string raw, read_back;
    };
    // All 32 control characters from 0x00 to 0x1F, the NUL included, since appending a char does
    // not stop at it. JSON forbids them unescaped inside a string.
    std::string all_controls;
    for (char c = 0; c < 0x20; ++c) all_controls += c;
    // EF BF BD is U+FFFD, the replacement character. Each malformed byte gets its own: the cut
    // sequence E2 82 reads back as two and the surrogate ED A0 80 as three. The literals are split
    // after `\xff` and `\xBD` because the following b would be taken as another hex digit. The
    // last case passes its length, 3 + 1 + 6 = 10, as the constructor would otherwise stop at the
    // NUL.
    const std::vector<Case> cases = {
        {"", ""},
        {"plain", "plain"},
        {"\"quoted\" \\ back/slash", "\"quoted\" \\ back/slash"},
        {all_controls + "\x7f", all_controls + "\x7f"},
        {"„Grüße“ 😀 \u2028", "„Grüße“ 😀 \u2028"},
        {"a\xff"
         "b",
         "a\xEF\xBF\xBD"
         "b"},                                                     // stray byte
        {"\xC3", "\xEF\xBF\xBD"},                                  // cut sequence at the end
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // two bytes of a three-byte sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
    };
    for (const auto& c : cases) {
        const std::string json = text(event::Closed{EndReason::Error, c.raw});
        // With exceptions off, a syntax error gives a discarded value, so the check below can fail
        // with the offending text.
        const auto parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
        // Has to be an ASSERT: `at("detail")` would throw on a discarded value.
        ASSERT_FALSE(parsed.is_discarded()) << json;
        EXPECT_EQ(parsed.at("detail").get<std::string>(), c.read_back) << json;
    }
    EXPECT_EQ(text(event::Closed{EndReason::Error, "\x01\n"}),
              R"({"kind":"closed","reason":"error","detail":"\u0001\n"})");
}

// The digits that carry the value: no sign, point, exponent, or leading and
// trailing zeros ("25000000000.0" and "2.5e+10" both have 2).
std::size_t significant_digits(std::string_view number) {
    // Without an exponent `find_first_of` gives npos, and `substr` then keeps the whole number.
    number = number.substr(0, number.find_first_of("eE"));
    std::string digits;
    for (char c : number)
        if (c >= '0' && c <= '9') digits += c;
    // For "0.00120" the digits are 000120: the first nonzero is at index 3 and the last at 4, so 4
    // - 3 + 1 = 2.
    const auto first = digits.find_first_not_of('0');
    // Zero has no nonzero digit and counts as one, so "-0.0" and "-0" compare as equally long.
    if (first == std::string::npos) return 1;
    return digits.find_last_not_of('0') - first + 1;
}

// Every float prints with no more digits than its own shortest form and
// reads back as the same float.
TEST(SessionJson, FloatsPrintInTheirShortestRoundTripForm) {
    // The fixed seed gives the same floats in each run, so a failure can be repeated.
    std::mt19937 gen(12345);
    // Chosen edges: among them the largest finite float, the smallest normal one, the smallest
    // subnormal, negative zero and 2^24, above which not every whole number is a float.
    std::vector<float> values = {0.1f,        1e-7f,       3.4028235e38f, 1.17549435e-38f, 1e-45f, -0.0f,
                                 16777216.0f, 123456.789f, 0.3f,          2.5e10f};
    for (int i = 0; i < 200'000; ++i) {
        // Random bit patterns reach all exponents, both signs and subnormals, which drawing from a
        // numeric range would hardly do.
        std::uint32_t bits = gen();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        // One pattern in 256 has all exponent bits set and is infinite or NaN, about 780 of the
        // 200,000. Those print as null and have no digits to compare.
        if (std::isfinite(f)) values.push_back(f);
    }
    for (float f : values) {
        const std::string printed = float_text(f);
        char shortest[32];
        const auto end = std::to_chars(shortest, shortest + sizeof shortest, f).ptr;
        // `to_chars` writes no terminating NUL, so the length comes from the end pointer.
        const std::string_view shortest_text(shortest, static_cast<std::size_t>(end - shortest));
        float back = 0;
        ASSERT_EQ(std::from_chars(printed.data(), printed.data() + printed.size(), back).ec, std::errc())
            << printed;
        // The bytes are compared because `==` holds between 0.0 and -0.0 and would miss a lost
        // sign.
        ASSERT_EQ(std::memcmp(&back, &f, sizeof f), 0) << printed << " vs " << shortest_text;
        // Digits are counted instead of comparing the texts, as the notation may differ: 30.0 here
        // against 30 from `to_chars`.
        ASSERT_LE(significant_digits(printed), significant_digits(shortest_text))
            << printed << " vs " << shortest_text;
    }
}

}  // namespace
}  // namespace kestavon::session
