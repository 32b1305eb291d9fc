// Malformed inputs and the exact decode-error text each must give.

#include <gtest/gtest.h>

#include <functional>

#include "protocol/decode.h"
#include "protocol/messages.h"
#include "support/general/hex.h"

namespace kestavon::protocol {
namespace {

using testsupport::hex;

// One malformed input and the error it must give. The type is a descriptor, so one table can hold
// inputs for different envelopes.
struct Malformed {
    const char* name;
    const google::protobuf::Descriptor* type;
    // Two worked keys: 80 80 80 80 10 puts 16 at bit 28, which is 4294967296, one more than 32
    // bits can hold. In a ten-byte varint the last byte has room for bit 63 alone, so 01 would fit
    // and 02 is above 64 bits.
    const char* bytes;
    const char* text;  // after "failed to decode Protobuf message: "
};

// These two stand before kCases because its initializer reads them, and variables of one file are
// initialized from top to bottom.
const auto* kControl = ControlMessage::descriptor();
const auto* kRendezvous = RendezvousMessage::descriptor();

// The text starts with the path to the fault, innermost field first, and a one-of member goes by
// the name of its one-of: in 5a 02 08 80 the cut-off varint is Ping.seq inside
// ControlMessage.body. Faults in top-level keys or skipped top-level data have no path. Two texts
// tell bad lengths apart: 0a 03 12 05 61 claims 5 string bytes with 1 left in the input, a buffer
// underflow, while 0a 02 12 05 61 62 63 64 65 has the 5 bytes but runs past its member's 2, so the
// delimited length is exceeded.
const Malformed kCases[] = {
    // keys
    {"key of eleven bytes", kControl, "ff ff ff ff ff ff ff ff ff ff 01", "invalid varint"},
    {"key cut off", kControl, "80", "invalid varint"},
    {"key above 64 bits", kControl, "80 80 80 80 80 80 80 80 80 02", "invalid varint"},
    {"key above 32 bits", kControl, "80 80 80 80 10", "invalid key value: 4294967296"},
    {"wire type 6", kControl, "0e", "invalid wire type value: 6"},
    {"wire type 7", kRendezvous, "0f", "invalid wire type value: 7"},
    {"field number 0", kControl, "00", "invalid tag value: 0"},
    {"field number 0, length-delimited", kControl, "02 00", "invalid tag value: 0"},
    // wrong wire type of a defined field
    {"body member as varint", kControl, "08 01",
     "ControlMessage.body: invalid wire type: Varint (expected LengthDelimited)"},
    {"version major as bytes", kRendezvous, "0a 05 0a 03 0a 01 00",
     "Version.major: RegisterDevice.protocol_version: RendezvousMessage.body: invalid wire type: "
     "LengthDelimited "
     "(expected Varint)"},
    {"float as varint", kControl, "2a 04 0a 02 08 01",
     "MouseMove.x: InputEvent.event: ControlMessage.body: invalid wire type: Varint (expected ThirtyTwoBit)"},
    {"string as 32-bit", kControl, "4a 05 0d 00 00 00 00",
     "ClipboardText.text: ControlMessage.body: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
    {"repeated uint32 as 64-bit", kRendezvous, "12 09 11 01 00 00 00 00 00 00 00",
     "Registered.supported_majors: RendezvousMessage.body: invalid wire type: SixtyFourBit (expected "
     "Varint)"},
    {"defined field as start group", kControl, "0b 0c",
     "ControlMessage.body: invalid wire type: StartGroup (expected LengthDelimited)"},
    {"defined field as end group", kControl, "0c",
     "ControlMessage.body: invalid wire type: EndGroup (expected LengthDelimited)"},
    {"relay token key, four levels deep", kRendezvous, "32 06 32 04 1a 02 08 01",
     "PublicKey.ed25519: RelayToken.key_a: PeerOffer.relay: RendezvousMessage.body: invalid wire type: "
     "Varint "
     "(expected LengthDelimited)"},
    // values
    {"value varint cut off", kControl, "5a 02 08 80", "Ping.seq: ControlMessage.body: invalid varint"},
    {"value varint of eleven bytes", kControl, "5a 0c 08 ff ff ff ff ff ff ff ff ff ff 01",
     "Ping.seq: ControlMessage.body: invalid varint"},
    {"body longer than the data", kControl, "0a 05 12 01 61", "ControlMessage.body: buffer underflow"},
    {"string longer than the data", kControl, "0a 03 12 05 61",
     "Hello.core_version: ControlMessage.body: buffer underflow"},
    {"float cut off", kControl, "2a 05 0a 03 0d 00 00",
     "MouseMove.x: InputEvent.event: ControlMessage.body: buffer underflow"},
    {"length of a nested message cut off", kControl, "0a", "ControlMessage.body: invalid varint"},
    {"field running past its message", kControl, "0a 02 12 05 61 62 63 64 65",
     "ControlMessage.body: delimited length exceeded"},
    {"varint running past its message", kControl, "5a 01 08 96 01",
     "ControlMessage.body: delimited length exceeded"},
    {"packed varint running past its list", kControl, "12 04 1a 01 80 01",
     "HelloAck.accepted_methods: ControlMessage.body: delimited length exceeded"},
    {"packed list longer than the data", kControl, "12 02 1a 05",
     "HelloAck.accepted_methods: ControlMessage.body: buffer underflow"},
    // skipped data
    {"unknown length-delimited longer than the data", kControl, "82 01 05 00", "buffer underflow"},
    {"unknown 64-bit cut off", kControl, "81 01 00 00", "buffer underflow"},
    {"unknown group never closed", kControl, "83 01 08 01", "invalid varint"},
    {"end group without start", kControl, "84 01", "unexpected end group tag"},
    {"end group of another field", kControl, "83 01 8c 01", "unexpected end group tag"},
    {"unknown field inside a member cut off", kControl, "0a 02 50 80", "ControlMessage.body: invalid varint"},
    {"unknown field running past its member", kControl, "0a 02 50 96 01",
     "ControlMessage.body: delimited length exceeded"},
    // strings
    {"string with byte ff", kControl, "4a 03 0a 01 ff",
     "ClipboardText.text: ControlMessage.body: invalid string value: data is not UTF-8 encoded"},
    {"overlong encoding", kControl, "4a 04 0a 02 c0 80",
     "ClipboardText.text: ControlMessage.body: invalid string value: data is not UTF-8 encoded"},
    {"surrogate", kControl, "4a 05 0a 03 ed a0 80",
     "ClipboardText.text: ControlMessage.body: invalid string value: data is not UTF-8 encoded"},
    {"above U+10FFFF", kControl, "4a 06 0a 04 f4 90 80 80",
     "ClipboardText.text: ControlMessage.body: invalid string value: data is not UTF-8 encoded"},
    {"truncated sequence", kControl, "4a 04 0a 02 e2 82",
     "ClipboardText.text: ControlMessage.body: invalid string value: data is not UTF-8 encoded"},
    {"repeated string entry", kControl, "0a 07 22 01 61 22 02 61 ff",
     "Hello.capabilities: ControlMessage.body: invalid string value: data is not UTF-8 encoded"},
    {"string inside a call signal candidate", kControl, "7a 05 22 03 0a 01 80",
     "IceCandidate.candidate: CallSignal.signal: ControlMessage.body: invalid string value: data is not "
     "UTF-8 "
     "encoded"},
    {"rendezvous address", kRendezvous, "22 03 0a 01 ff",
     "AnnounceAck.reflexive_addr: RendezvousMessage.body: invalid string value: data is not UTF-8 encoded"},
};

// Each row becomes a test of its own, so a failing one is reported by name and doesn't hide the
// others.
class MalformedInput : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedInput, FailsWithTheExactText) {
    const auto& c = GetParam();
    // validate works from the descriptor and the bytes, so no message of the row's type has to be
    // made.
    auto r = validate(*c.type, hex(c.bytes), nullptr);
    ASSERT_FALSE(r.ok());
    // The whole text is compared, path and wording alike, so a change to either in the decoder has
    // to be matched in kCases.
    EXPECT_EQ(r.error().message(), std::string("failed to decode Protobuf message: ") + c.text);
}

// "string with byte ff" becomes string_with_byte_ff. Two rows that come out with the same name
// would be refused by GoogleTest.
INSTANTIATE_TEST_SUITE_P(Decode, MalformedInput, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

TEST(Malformed, DecodeReportsTheSameErrorAndLeavesTheMessageEmpty) {
    ControlMessage m;
    // 4a opens field 9 with 3 bytes and 0a its field 1 with 1 byte. Both are well formed, so only
    // the text byte ff is at fault.
    auto r = decode_into(m, hex("4a 03 0a 01 ff"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "failed to decode Protobuf message: ClipboardText.text: ControlMessage.body: invalid string "
              "value: data "
              "is not UTF-8 encoded");
    // m was empty before, so this shows that the member read up to the bad string leaves no trace
    // in it.
    EXPECT_EQ(m.body_case(), ControlMessage::BODY_NOT_SET);
}

TEST(Malformed, ValidMultiByteTextPasses) {
    // The lengths 8 and 10 match the shortened text. With those of the full text the error would
    // be a buffer underflow, and the UTF-8 check wouldn't be what fails.
    auto r = decode<ControlMessage>(hex("4a 0a 0a 08 c3 a4 e2 82 ac f0 9f 98"));
    EXPECT_FALSE(r.ok());  // cut off inside the four-byte sequence
    // Characters of two, three and four bytes, 9 in all; the inner key and length bring the member
    // to 0b, 11 bytes.
    auto ok = decode<ControlMessage>(hex("4a 0b 0a 09 c3 a4 e2 82 ac f0 9f 98 80"));
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ok->clipboard_text().text(), "ä€😀");
}

}  // namespace
}  // namespace kestavon::protocol
