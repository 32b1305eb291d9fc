/*
 * Serializes session events, states and call signals by appending to one string that is passed
 * down by reference. Each to_json_text() starts an empty string and hands it to the matching
 * append function, which opens an Object, picks the members by variant alternative and closes the
 * braces on leaving its scope. An event embeds a state or signal by letting that form's append
 * function write into the same string, so nothing is built separately and copied in. Strings and
 * floats go through the two public building blocks, which keep escaping and number format the same
 * everywhere.
 */
#include "session/session_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "identity/utf8.h"
#include "runtime/overloaded.h"

namespace kestavon::session {

namespace {

// Writes one JSON object, members in the order they are added.
class Object {
public:
    explicit Object(std::string& out) : out_(out) { out_ += '{'; }
    // The closing brace is written when the scope ends, so the text is complete only after the
    // Object is gone. The append functions return before to_json_text() hands out the string, and
    // a nested Object closes before its parent adds another member.
    ~Object() { out_ += '}'; }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    Object& text(std::string_view key, std::string_view value) {
        append_json_string(name(key), value);
        return *this;
    }
    Object& integer(std::string_view key, std::uint64_t value) {
        name(key) += std::to_string(value);
        return *this;
    }
    Object& number(std::string_view key, float value) {
        append_json_float(name(key), value);
        return *this;
    }
    // A member whose value is written by `write` into the same text.
    template <class F>
    Object& nested(std::string_view key, F write) {
        // `write` must append exactly one JSON value: the key and colon are already in the text,
        // and the next member begins with its own comma.
        write(name(key));
        return *this;
    }

private:
    // Writes the separator, the key and the colon, then returns the text for the value to follow.
    // The first member gets no comma: after "kind" and "reason" the text reads
    // {"kind":"closed","reason":"…" and the next call starts with a comma.
    std::string& name(std::string_view key) {
        if (!first_) out_ += ',';
        first_ = false;
        append_json_string(out_, key);
        out_ += ':';
        return out_;
    }
    std::string& out_;
    bool first_ = true;
};

void append_state(std::string& out, const SessionState& state) {
    Object o(out);
    // There is no catch-all handler, so a new alternative in the variant fails to compile until it
    // is given a JSON form.
    std::visit(
        rt::Overloaded{
            [&](const state::Idle&) { o.text("state", "idle"); },
            [&](const state::Resolving&) { o.text("state", "resolving"); },
            [&](const state::Punching&) { o.text("state", "punching"); },
            [&](const state::Relaying&) { o.text("state", "relaying"); },
            [&](const state::Authenticating&) { o.text("state", "authenticating"); },
            [&](const state::Active& a) { o.text("state", "active").text("path", json_name(a.path)); },
            [&](const state::Reconnecting&) { o.text("state", "reconnecting"); },
            [&](const state::Closed& c) { o.text("state", "closed").text("reason", json_name(c.reason)); },
        },
        state);
}

void append_call_signal(std::string& out, const CallSignal& signal) {
    Object o(out);
    std::visit(rt::Overloaded{
                   [&](const call::Ring&) { o.text("type", "ring"); },
                   [&](const call::Offer& s) { o.text("type", "offer").text("sdp", s.sdp); },
                   [&](const call::Answer& s) { o.text("type", "answer").text("sdp", s.sdp); },
                   [&](const call::Ice& s) {
                       o.text("type", "ice")
                           .text("candidate", s.candidate)
                           .text("sdp_mid", s.sdp_mid)
                           .integer("sdp_mline_index", s.sdp_mline_index);
                   },
                   [&](const call::Hangup&) { o.text("type", "hangup"); },
               },
               signal);
}

void append_event(std::string& out, const SessionEvent& event) {
    Object o(out);
    std::visit(
        rt::Overloaded{
            [&](const event::State& e) {
                // The inner Object opens while the outer one is still open; for Idle the result is
                // {"kind":"state","state":{"state":"idle"}}.
                o.text("kind", "state").nested("state", [&](std::string& s) { append_state(s, e.state); });
            },
            [&](const event::WaitingApproval&) { o.text("kind", "waiting_approval"); },
            [&](const event::Stats& e) {
                o.text("kind", "stats")
                    .integer("rtt_ms", e.rtt_ms)
                    .number("fps", e.fps)
                    .integer("kbps", e.kbps)
                    .number("loss_percent", e.loss_percent)
                    .text("encoder", e.encoder);
            },
            [&](const event::Closed& e) {
                o.text("kind", "closed").text("reason", json_name(e.reason)).text("detail", e.detail);
            },
            [&](const event::CallSignal& e) {
                o.text("kind", "call_signal").nested("signal", [&](std::string& s) {
                    append_call_signal(s, e.signal);
                });
            },
        },
        event);
}

}  // namespace

std::string to_json_text(const SessionEvent& event) {
    std::string out;
    append_event(out, event);
    return out;
}

std::string to_json_text(const SessionState& state) {
    std::string out;
    append_state(out, state);
    return out;
}

std::string to_json_text(const CallSignal& signal) {
    std::string out;
    append_call_signal(out, signal);
    return out;
}

void append_json_float(std::string& out, float value) {
    // JSON has no literal for NaN or infinity, and std::to_chars would print them as words.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[32];
    // The error code needs no check: the shortest form of a float, sign and exponent included,
    // fits well within 32 characters.
    const auto printed = std::to_chars(buf, buf + sizeof buf, value);
    const std::string_view digits(buf, static_cast<std::size_t>(printed.ptr - buf));
    out += digits;
    // 30.0f prints as "30" and becomes "30.0", while "29.5" and "1e+10" already show a fraction or
    // exponent and stay as they are.
    if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    while (!text.empty()) {
        const auto cp = identity::decode_utf8(text);
        // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass
        // the control character test below.
        const unsigned char c = static_cast<unsigned char>(text.front());
        // The length tells a decoding failure from a genuine U+FFFD in the text, which is three
        // bytes long and is copied unchanged by the last branch.
        if (cp.value == U'\uFFFD' && cp.length == 1) {
            out += "\xEF\xBF\xBD";  // malformed: U+FFFD itself takes three bytes
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            switch (c) {
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xf];
            }
        } else {
            // Copies the whole sequence, so a multi-byte character is never split.
            out.append(text.data(), cp.length);
        }
        // The loop ends only because each decoded step covers at least one byte.
        text.remove_prefix(cp.length);
    }
    out += '"';
}

}  // namespace kestavon::session
