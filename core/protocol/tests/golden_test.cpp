// Byte examples of the wire format, checked in both directions: our encoding
// gives exactly these bytes, and decoding these bytes gives the message back.

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "protocol/decode.h"
#include "protocol/messages.h"
#include "protocol/version.h"
#include "support/general/hex.h"

namespace kestavon::protocol {
namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using testsupport::hex;
using testsupport::to_hex;

// One row of the table: a message and the bytes it must equal, as hex text whose spaces only group
// the fields.
struct Golden {
    const char* name;
    // A factory behind the common base class, because the rows hold different message types and
    // each test needs a message of its own.
    std::function<std::unique_ptr<Message>()> build;
    const char* bytes;
};

// Turns a function that fills an M into such a factory. The function is captured by copy, so the
// row keeps it as long as the table lives, and each call fills a newly made M.
template <class M, class F>
std::function<std::unique_ptr<Message>()> msg(F fill) {
    return [fill] {
        auto m = std::make_unique<M>();
        fill(*m);
        return m;
    };
}

// A key byte is the field number times 8 plus the wire type: 2d is 5 * 8 + 5, field 5 as 32-bit
// data.
const Golden kGoldens[] = {
    {"version 1.0 writes only its major", msg<Version>([](Version& v) { v = own_version(); }), "08 01"},
    {"version 0.0 writes nothing", msg<Version>([](Version&) {}), ""},
    {"present but empty version is key and zero length",
     msg<RegisterDevice>([](RegisterDevice& r) { r.mutable_protocol_version(); }), "0a 00"},
    {"negative int32 is a ten-byte varint", msg<DeviceInfo>([](DeviceInfo& d) { d.set_os(-1); }),
     "18 ff ff ff ff ff ff ff ff ff 01"},
    {"register device as this program writes it, in its envelope",
     msg<RendezvousMessage>([](RendezvousMessage& m) {
         // The envelope's length 0x11 is 17: 4 bytes of version, 4 of name, 2 of os and 7 of core
         // version, keys and lengths included.
         auto* r = m.mutable_register_device();
         *r->mutable_protocol_version() = own_version();
         r->set_name("PC");
         r->set_os(1);
         r->set_core_version("0.1.0");
     }),
     "0a 11  0a 02 08 01  12 02 50 43  18 01  22 05 30 2e 31 2e 30"},
    {"control message without body is empty", msg<ControlMessage>([](ControlMessage&) {}), ""},
    {"approval request",
     msg<ControlMessage>([](ControlMessage& m) { m.mutable_auth_proof()->set_request_approval(true); }),
     "1a 02 18 01"},
    {"set one-of member false is still written",
     msg<AuthProof>([](AuthProof& p) { p.set_request_approval(false); }), "18 00"},
    {"set one-of member empty bytes is still written", msg<AuthProof>([](AuthProof& p) { p.set_pake(""); }),
     "12 00"},
    {"bye of a normal end", msg<ControlMessage>([](ControlMessage& m) { m.mutable_bye(); }), "6a 00"},
    {"granted with every permission false keeps an empty permissions",
     msg<ControlMessage>(
         [](ControlMessage& m) { m.mutable_auth_result()->mutable_granted()->mutable_permissions(); }),
     "22 04 0a 02 0a 00"},
    {"monitor with scale 0.0 has no field 5", msg<MonitorInfo>([](MonitorInfo& mi) {
         mi.set_index(1);
         mi.set_scale(0.0f);
     }),
     "08 01"},
    {"monitor with scale 1.5", msg<MonitorInfo>([](MonitorInfo& mi) { mi.set_scale(1.5f); }),
     "2d 00 00 c0 3f"},
    {"mouse button member with all fields zero",
     msg<ControlMessage>([](ControlMessage& m) { m.mutable_input_event()->mutable_mouse_button(); }),
     "2a 02 12 00"},
    {"ring false is a ring", msg<CallSignal>([](CallSignal& c) { c.set_ring(false); }), "08 00"},
    {"accepted methods packed", msg<HelloAck>([](HelloAck& h) {
         // Both numbers share one key and one length: 1a is field 3, length-delimited, then 2
         // bytes holding 2 and 4.
         h.add_accepted_methods(AUTH_METHOD_PASSWORD);
         h.add_accepted_methods(AUTH_METHOD_APPROVAL);
     }),
     "1a 02 02 04"},
    {"empty repeated strings are written", msg<Announce>([](Announce& a) {
         // Strings can't be packed, so each entry carries its own key 32. An empty entry must be
         // written too, or the list would lose an element.
         a.add_lan_addrs("");
         a.add_lan_addrs("1.2.3.4:5");
     }),
     "32 00 32 09 31 2e 32 2e 33 2e 34 3a 35"},
    {"frame header with all fields zero is empty", msg<FrameHeader>([](FrameHeader&) {}), ""},
    {"relay token with an empty key_b keeps it", msg<RelayToken>([](RelayToken& t) {
         t.set_relay_addr("r:1");
         t.mutable_key_b();
     }),
     "0a 03 72 3a 31 22 00"},
    {"fields in ascending order", msg<FrameHeader>([](FrameHeader& h) {
         // Set from field 9 down to field 1, so the ascending bytes can't come from the order of
         // these calls.
         h.mutable_cursor()->set_visible(true);
         h.set_payload_bytes(3);
         h.set_sequence(1);
         h.set_codec(1);
     }),
     "08 01 28 01 40 03 4a 02 08 01"},
};

class GoldenBytes : public ::testing::TestWithParam<Golden> {};

TEST_P(GoldenBytes, EncodeGivesTheBytes) {
    auto m = GetParam().build();
    // Passing the row's text through hex and back gives both sides the same spacing.
    EXPECT_EQ(to_hex(encode(*m)), to_hex(hex(GetParam().bytes)));
}

TEST_P(GoldenBytes, DecodeGivesTheMessage) {
    auto expected = GetParam().build();
    // New gives an empty message of the row's own type, known only at run time; the unique_ptr
    // takes ownership.
    std::unique_ptr<Message> decoded(expected->New());
    auto r = decode_into(*decoded, hex(GetParam().bytes));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(MessageDifferencer::Equals(*decoded, *expected))
        << decoded->ShortDebugString() << " vs " << expected->ShortDebugString();
}

// GoogleTest takes only letters, digits and underscores in these names and refuses duplicates, so
// rows must differ in more than punctuation.
INSTANTIATE_TEST_SUITE_P(Wire, GoldenBytes, ::testing::ValuesIn(kGoldens), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

// A row in kGoldens wouldn't do: Equals counts NaN as different from itself.
TEST(Golden, NanScaleIsWritten) {
    MonitorInfo mi;
    mi.set_scale(std::nanf(""));
    auto bytes = encode(mi);
    // One key byte and four bytes of float. The float bytes aren't compared, since NaN has many
    // bit patterns.
    ASSERT_EQ(bytes.size(), 5u);
    EXPECT_EQ(bytes[0], 0x2d);
    auto back = decode<MonitorInfo>(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(std::isnan(back->scale()));
}

// The lengths 4, 2 and 0 nest: the result holds granted, which holds permissions with no content.
// Presence alone carries the meaning here.
TEST(Golden, PresenceOfEmptyMessagesSurvivesDecoding) {
    auto granted = decode<ControlMessage>(hex("22 04 0a 02 0a 00"));
    ASSERT_TRUE(granted.ok());
    ASSERT_TRUE(granted->auth_result().has_granted());
    EXPECT_TRUE(granted->auth_result().granted().has_permissions());

    auto token = decode<RelayToken>(hex("0a 03 72 3a 31 22 00"));
    ASSERT_TRUE(token.ok());
    EXPECT_TRUE(token->has_key_b());
    EXPECT_FALSE(token->has_key_a());
}

}  // namespace
}  // namespace kestavon::protocol
