/*
 * Checks how the JSON text of a command's arguments turns into typed values, and how a video frame
 * turns into the bytes of a packet. It goes from the inside out: first the readers for single
 * values, then CommandArgs, which finds a key and runs such a reader on its value, then the
 * readers for whole objects that are told apart by their `type`. Most cases sit in tables with
 * accepted and refused input side by side, and some refusals are compared word for word. The tests
 * share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "shell/command_args.h"
#include "shell/frame_packet.h"
#include "shell/input_arg.h"
#include "shell/json_value_readers.h"
#include "shell/session_command_arg.h"

namespace kestavon::desktop {
namespace {

using nlohmann::json;

// Each reader against one table of JSON texts: accepted with the value, or
// refused.
TEST(ValueReaders, IntegersBooleansAndTextsOfExactlyTheirKind) {
    // One row is one JSON text with the expected outcome of five readers; an empty column means
    // that this reader must refuse the text.
    struct Case {
        const char* json;
        std::optional<std::uint64_t> u64;
        std::optional<std::uint32_t> u32;
        std::optional<std::int64_t> i64;
        std::optional<bool> boolean;
        std::optional<std::string> text;
    };
    constexpr auto no = std::nullopt;
    // The rows sit on the edges of the ranges: 4294967295 is the last value for 32 bits,
    // 9223372036854775807 the last signed and 18446744073709551615 the last unsigned one for 64
    // bits, and each is followed by its successor. -0 counts as 0, while 1.0 and 1e3 are refused
    // although their values are whole.
    const std::vector<Case> cases = {
        {"0", 0, 0, 0, no, no},
        {"-0", 0, 0, 0, no, no},
        {"7", 7, 7, 7, no, no},
        {"4294967295", 4294967295u, 4294967295u, 4294967295, no, no},
        {"4294967296", 4294967296u, no, 4294967296, no, no},
        {"9007199254740991", 9007199254740991u, no, 9007199254740991, no, no},
        {"9223372036854775807", 9223372036854775807u, no, 9223372036854775807, no, no},
        {"9223372036854775808", 9223372036854775808u, no, no, no, no},
        {"18446744073709551615", 18446744073709551615u, no, no, no, no},
        {"18446744073709551616", no, no, no, no, no},
        {"-1", no, no, -1, no, no},
        {"-9223372036854775808", no, no, std::numeric_limits<std::int64_t>::min(), no, no},
        {"1.0", no, no, no, no, no},
        {"1.5", no, no, no, no, no},
        {"1e3", no, no, no, no, no},
        {"\"5\"", no, no, no, no, "5"},
        {"\"\"", no, no, no, no, ""},
        {"true", no, no, no, true, no},
        {"false", no, no, no, false, no},
        {"null", no, no, no, no, no},
        {"[]", no, no, no, no, no},
        {"{}", no, no, no, no, no},
        {"0.0", no, no, no, no, no},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto v = json::parse(c.json);
        const auto u64 = read_u64(v);
        const auto u32 = read_u32(v);
        const auto i64 = read_i64(v);
        const auto b = read_bool(v);
        const auto t = read_text(v);
        // Turns the result into an optional, so that a refusal compares equal to an empty column.
        // This drops the error text, which is why some texts are checked after the loop.
        EXPECT_EQ(u64 ? std::optional(*u64) : std::nullopt, c.u64);
        EXPECT_EQ(u32 ? std::optional(*u32) : std::nullopt, c.u32);
        EXPECT_EQ(i64 ? std::optional(*i64) : std::nullopt, c.i64);
        EXPECT_EQ(b ? std::optional(*b) : std::nullopt, c.boolean);
        EXPECT_EQ(t ? std::optional(*t) : std::nullopt, c.text);
    }
    EXPECT_EQ(read_u64(json::parse("1.5")).error(), "expected an unsigned 64-bit integer, found the number 1.5");
    EXPECT_EQ(read_u32(json::parse("-1")).error(), "expected an unsigned 32-bit integer, found the integer -1");
    EXPECT_EQ(read_bool(json::parse("0")).error(), "expected true or false, found the integer 0");
    // Unlike the integer readers, read_f32 takes both kinds of number: 0.1 becomes the nearest
    // float and the integer 2 becomes 2.0f. A number inside a string is still refused.
    EXPECT_EQ(*read_f32(json::parse("0.1")), 0.1f);
    EXPECT_EQ(*read_f32(json::parse("2")), 2.0f);
    EXPECT_FALSE(read_f32(json::parse("\"0.5\"")));
}

TEST(CommandArgs, RejectionTextsNameTheKeyAndTheCommand) {
    // Parsing reports nothing by itself. The repeated `other` does no harm while `session` is read
    // and becomes an error only when `other` is asked for.
    const auto args = CommandArgs::parse("session_info", R"({"session":5,"other":"x","other":"y"})");
    EXPECT_EQ(*args.required("session", read_u64), 5u) << "an unread repeated key is ignored";
    EXPECT_EQ(args.required("missing", read_u64).error(),
              "invalid args `missing` for command `session_info`: command session_info missing required key missing");
    EXPECT_EQ(args.required("other", read_text).error(),
              "invalid args `other` for command `session_info`: repeated key");
    // The reader's own message follows the prefix with the key and the command, so a reader needs
    // to know neither.
    EXPECT_EQ(args.required("session", read_text).error(),
              "invalid args `session` for command `session_info`: expected a string, found the integer 5");

    // For an optional key, null and absence mean the same: success with an empty value. A value of
    // the wrong kind stays an error and is not taken as absent.
    const auto optional = CommandArgs::parse("access_password_set", R"({"password":null,"flag":true})");
    EXPECT_EQ(*optional.optional("password", read_text), std::nullopt);
    EXPECT_EQ(*optional.optional("absent", read_text), std::nullopt);
    EXPECT_EQ(*optional.optional("flag", read_bool), std::optional<bool>(true));
    EXPECT_FALSE(optional.optional("flag", read_text));

    // Empty text, values that are no object, an unclosed object, a trailing character and a
    // leading UTF-8 byte order mark. Each breaks the arguments as a whole, and the error shows up
    // under whichever key is read first.
    for (const char* bad : {"", "[]", "5", "{", "{\"a\":1}x", "\xEF\xBB\xBF{}"}) {
        SCOPED_TRACE(bad);
        const auto broken = CommandArgs::parse("session_disconnect", bad);
        const auto r = broken.required("session", read_u64);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("invalid args `session` for command `session_disconnect`: ")) << r.error();
        // An optional key must fail here too; otherwise broken arguments would look like a call
        // that simply left the password out.
        EXPECT_FALSE(broken.optional("password", read_text));
    }
    // The repeat lies one level down, yet it is charged to the top-level key that contains it. The
    // reader accepts any value, so the refusal can come only from the repeat.
    const auto nested = CommandArgs::parse("access_respond", R"({"permissions":{"audio":true,"audio":false}})");
    EXPECT_EQ(nested.optional("permissions", [](const json& v) { return ValueResult<json>(v); }).error(),
              "invalid args `permissions` for command `access_respond`: repeated key");
}

// The value of a repeated key is read past and dropped; the keys inside it
// are that value's own and neither taint nor hide the members around it.
TEST(CommandArgs, KeysInsideADroppedRepeatedValueStayInsideIt) {
    struct Case {
        const char* args;
        const char* value;  // what the reader keeps
        // The top-level keys at or below which a repeat was seen. With a repeated `k` inside `p`,
        // the set holds `p` and not `k`.
        std::set<std::string, std::less<>> repeated_under;
    };
    // The first value of a repeated key stays. In the first row `x` keeps 1 and the object after
    // it is dropped; the `session` of 0 inside that object neither replaces the outer 5 nor counts
    // as its repeat.
    const std::vector<Case> cases = {
        {R"({"session":5,"x":1,"x":{"session":0}})", R"({"session":5,"x":1})", {"x"}},
        {R"({"x":1,"x":{"x":0},"session":5})", R"({"session":5,"x":1})", {"x"}},
        {R"({"session":5,"x":1,"x":[{"session":0}]})", R"({"session":5,"x":1})", {"x"}},
        {R"({"x":1,"x":[[{"x":0}]],"session":5})", R"({"session":5,"x":1})", {"x"}},
        {R"({"x":1,"x":{"y":{"x":0,"session":0}},"session":5})", R"({"session":5,"x":1})", {"x"}},
        {R"({"x":{},"x":{"x":{"x":1,"x":2}},"session":5})", R"({"session":5,"x":{}})", {"x"}},
        {R"({"p":{"k":1,"k":{"k":0},"m":3},"session":5})", R"({"p":{"k":1,"m":3},"session":5})", {"p"}},
        {R"({"p":[{"k":1,"k":{"k":0},"m":3}],"session":5})", R"({"p":[{"k":1,"m":3}],"session":5})", {"p"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // In this mode a repeat does not end the parse: the value comes back together with the
        // keys concerned.
        const auto parsed = parse_strict_json(c.args, RepeatedKeys::Record);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->value, json::parse(c.value));
        EXPECT_EQ(parsed->repeated_under, c.repeated_under);
        // The same text by way of CommandArgs: `session` must still read as 5, although another
        // key in the same arguments is marked as repeated.
        const auto args = CommandArgs::parse("session_info", c.args);
        const auto session = args.required("session", read_u64);
        EXPECT_TRUE(session && *session == 5u) << (session ? std::to_string(*session) : session.error());
    }
}

TEST(InputArg, EveryVariantAndTheButtonMap) {
    // The text is parsed separately first, so each refusal below is the reader's judgement and not
    // a syntax error.
    const auto read = [](const char* text) { return read_input_arg(json::parse(text)); };
    {
        // `type` stands between the other members: it must be found wherever it is, not only at
        // the front.
        auto e = read(R"({"x":0.5,"type":"mouse_move","y":2.0})");
        ASSERT_TRUE(e) << e.error();
        ASSERT_TRUE(e->has_mouse_move());
        EXPECT_EQ(e->mouse_move().x(), 0.5f);
        EXPECT_EQ(e->mouse_move().y(), 2.0f) << "no range check here";
    }
    {
        auto e = read(R"({"type":"mouse_button","button":2,"pressed":true,"x":0.5,"y":0.25})");
        ASSERT_TRUE(e) << e.error();
        EXPECT_EQ(e->mouse_button().button(), 2);
        EXPECT_TRUE(e->mouse_button().pressed());
        EXPECT_EQ(e->mouse_button().y(), 0.25f);
    }
    {
        // Whole numbers serve as floats here, and a member the event does not know is passed over
        // whatever it holds.
        auto e = read(R"({"type":"wheel","dx":0,"dy":-1,"extra":{"a":[1]}})");
        ASSERT_TRUE(e) << e.error();
        EXPECT_EQ(e->wheel().delta_x(), 0.0f);
        EXPECT_EQ(e->wheel().delta_y(), -1.0f);
    }
    {
        auto e = read(R"({"type":"key","hid":4,"pressed":false})");
        ASSERT_TRUE(e) << e.error();
        EXPECT_EQ(e->key().hid_usage(), 4u);
        EXPECT_FALSE(e->key().pressed());
    }
    // The map is no simple shift by one: 0 becomes 1, but 1 becomes 3 and 2 stays 2. Numbers
    // without a counterpart, here 5, 7 and the largest 32-bit value, give 0 and not an error.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> buttons = {
        {0, 1}, {1, 3}, {2, 2}, {3, 4}, {4, 5}, {5, 0}, {7, 0}, {4294967295u, 0}};
    for (const auto& [browser, wire] : buttons) {
        EXPECT_EQ(protocol_button(browser), wire) << browser;
    }
    // Covers numbers out of range or with a fraction, missing members, values of the wrong kind,
    // type names that differ in case or are unknown, a `type` that is absent or no text, and input
    // that is not an object. The `hid` of 4294967296 is one past the 32-bit range.
    for (const char* bad : {
             R"({"type":"mouse_button","button":-1,"pressed":true,"x":0,"y":0})",
             R"({"type":"mouse_button","button":1.5,"pressed":true,"x":0,"y":0})",
             R"({"type":"mouse_button","button":1,"x":0,"y":0})",
             R"({"type":"mouse_button","button":1,"pressed":1,"x":0,"y":0})",
             R"({"type":"mouse_move","x":"0.5","y":0})",
             R"({"type":"mouse_move","x":null,"y":0})",
             R"({"type":"mouse_move","x":0})",
             R"({"type":"Key","hid":4,"pressed":true})",
             R"({"type":"keyboard","hid":4,"pressed":true})",
             R"({"type":4,"hid":4,"pressed":true})",
             R"({"hid":4,"pressed":true})",
             R"({"type":"key","hid":4294967296,"pressed":true})",
             R"(["key",4,true])",
             R"("key")",
             R"(null)",
         }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read(bad));
    }
    // This input lacks `hid` and `pressed` as well, but the error speaks only of the variant: the
    // type is judged before the members are.
    EXPECT_EQ(read(R"({"type":"Key"})").error(),
              "unknown variant `Key`, expected one of `mouse_move`, `mouse_button`, `wheel`, `key`");
    EXPECT_EQ(read(R"({"type":"key","hid":4})").error(), "missing field `pressed`");
}

TEST(SessionCommandArg, CommandsAndCallSignalsAsATable) {
    const auto read = [](const char* text) { return read_session_command_arg(nlohmann::json::parse(text)); };
    struct Case {
        const char* json;
        bool accepted;
    };
    // The limits come in pairs: 4294967295 passes as max_kbps and 4294967296 fails as max_fps.
    // Empty texts are allowed for `sdp` and `sdp_mid`, whereas null or a missing member is not.
    // The table settles acceptance only; the values are checked after it.
    const std::vector<Case> cases = {
        {R"({"type":"select_monitor","index":1})", true},
        {R"({"index":7,"type":"select_monitor"})", true},
        {R"({"type":"request_keyframe","extra":[1,2]})", true},
        {R"({"type":"set_quality","paused":false,"max_kbps":0,"max_fps":0})", true},
        {R"({"type":"set_quality","paused":true,"max_kbps":4294967295,"max_fps":30})", true},
        {R"({"type":"call","signal":{"type":"ring"}})", true},
        {R"({"type":"call","signal":{"type":"hangup","x":1}})", true},
        {R"({"type":"call","signal":{"type":"offer","sdp":""}})", true},
        {R"({"type":"call","signal":{"type":"answer","sdp":"v=0"}})", true},
        {R"({"type":"call","signal":{"type":"ice","candidate":"c","sdp_mid":"","sdp_mline_index":0}})", true},
        {R"({"type":"select_monitor"})", false},
        {R"({"type":"select_monitor","index":-1})", false},
        {R"({"type":"select_monitor","index":1.0})", false},
        {R"({"type":"set_quality","paused":0,"max_kbps":0,"max_fps":0})", false},
        {R"({"type":"set_quality","paused":false,"max_kbps":0,"max_fps":30.5})", false},
        {R"({"type":"set_quality","paused":false,"max_kbps":0,"max_fps":-1})", false},
        {R"({"type":"set_quality","paused":false,"max_kbps":0,"max_fps":4294967296})", false},
        {R"({"type":"set_quality","paused":false,"max_kbps":0,"max_fps":"30"})", false},
        {R"({"type":"Select_Monitor","index":1})", false},
        {R"({"type":"call"})", false},
        {R"({"type":"call","signal":null})", false},
        {R"({"type":"call","signal":{"type":"ice","candidate":"c","sdp_mline_index":0}})", false},
        {R"({"type":"call","signal":{"type":"ice","candidate":"c","sdp_mid":null,"sdp_mline_index":0}})", false},
        {R"({"type":"call","signal":{"type":"offer"}})", false},
        {R"({"type":"call","signal":{"type":"Ring"}})", false},
        {R"({"type":"call","signal":{"type":0}})", false},
        {R"(["select_monitor",1])", false},
        {R"({})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(bool(read(c.json)), c.accepted);
    }
    // The members are in reverse order, and each must still reach its own place in the Ice value.
    const auto ice = read(R"({"type":"call","signal":{"sdp_mline_index":3,"sdp_mid":"0","candidate":"c","type":"ice"}})");
    ASSERT_TRUE(ice);
    EXPECT_EQ(std::get<session::CallSignal>(*ice), session::CallSignal(session::call::Ice{"c", "0", 3}));
    const auto quality = read(R"({"type":"set_quality","paused":true,"max_kbps":800,"max_fps":15})");
    // Two steps, because a call signal and a session command are alternatives of the outer variant
    // and the session command is a variant again. std::get throws on the wrong alternative. `q`
    // refers into `quality`, which therefore has to stay alive.
    const auto& q = std::get<session::command::SetQuality>(std::get<session::SessionCommand>(*quality));
    EXPECT_TRUE(q.paused);
    EXPECT_EQ(q.max_kbps, 800u);
    EXPECT_EQ(q.max_fps, 15u);
}

TEST(FramePacket, HeaderBytesForEachFlagAndAnEmptyPayload) {
    net::VideoFrame frame;
    // Eight different bytes, so that any swapped or dropped byte shows in the comparison.
    frame.sequence = 0x0102030405060708ull;  // above 2^32
    frame.width = 1920;
    frame.height = 1080;
    frame.keyframe = true;
    frame.pointer = net::PointerPosition{0.5f, 0.25f};
    // The capture time and the monitor are set but have no place in the packet, as the exact size
    // below shows.
    frame.captured_at_ms = 99;
    frame.monitor = 3;
    // The length is given because the payload starts with zero bytes; without it the view would
    // end at the first one and be empty.
    frame.payload = rt::SharedBytes::copy_of(std::string_view("\0\0\0\1\x65", 5));
    const auto packet = frame_packet(frame);
    // 1 + 8 + 4 + 4 + 4 + 4 = 25 bytes, each number with its lowest byte first: 1920 is 0x0780 and
    // so appears as 80 07 00 00.
    const std::vector<std::uint8_t> header = {
        3,                                               // keyframe | cursor
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // sequence
        0x80, 0x07, 0x00, 0x00,                          // 1920
        0x38, 0x04, 0x00, 0x00,                          // 1080
        0x00, 0x00, 0x00, 0x3f,                          // 0.5f
        0x00, 0x00, 0x80, 0x3e,                          // 0.25f
    };
    // The header's 25 bytes and the 5 of the payload.
    ASSERT_EQ(packet.size(), 30u);
    EXPECT_EQ(std::vector<std::uint8_t>(packet.begin(), packet.begin() + 25), header);
    EXPECT_EQ(std::vector<std::uint8_t>(packet.begin() + 25, packet.end()),
              (std::vector<std::uint8_t>{0, 0, 0, 1, 0x65}));

    // The pointer is still set, so only the keyframe bit goes: the flags fall from 3 to 2.
    frame.keyframe = false;
    EXPECT_EQ(frame_packet(frame)[0], 2);
    frame.pointer.reset();
    frame.payload = rt::SharedBytes();
    const auto bare = frame_packet(frame);
    ASSERT_EQ(bare.size(), 25u);
    EXPECT_EQ(bare[0], 0);
    // Without a pointer the eight bytes of its coordinates, 17 to 24, stay in the header as zeros.
    // The payload thus begins at byte 25 either way, and only the flag tells a missing pointer
    // from one at 0, 0.
    EXPECT_EQ(std::vector<std::uint8_t>(bare.begin() + 17, bare.end()), std::vector<std::uint8_t>(8, 0));
    frame.keyframe = true;
    EXPECT_EQ(frame_packet(frame)[0], 1);
}

}  // namespace
}  // namespace kestavon::desktop
