// How decoding reads what other writers may send: repeated and merged
// fields, one-of replacement, unknown data of every kind, lenient numbers.

#include <gtest/gtest.h>

#include "protocol/decode.h"
#include "protocol/messages.h"
#include "support/general/hex.h"

namespace kestavon::protocol {
namespace {

using testsupport::concat;
using testsupport::hex;
using testsupport::to_hex;

TEST(DecodeRules, NumbersAreReadLeniently) {
    // uint32 keeps the low 32 bits of 4,294,967,301; a bool is true for 7.
    auto k = decode<Key>(hex("08 85 80 80 80 10  10 07"));
    ASSERT_TRUE(k.ok()) << k.error().message();
    EXPECT_EQ(k->hid_usage(), 5u);
    EXPECT_TRUE(k->pressed());
    // The last occurrence of a scalar wins; fields may come in any order.
    auto v = decode<Version>(hex("10 07  08 01  08 02"));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->major(), 2u);
    EXPECT_EQ(v->minor(), 7u);
    // A negative int32 written as a ten-byte varint reads back.
    auto d = decode<DeviceInfo>(hex("18 ff ff ff ff ff ff ff ff ff 01"));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->os(), -1);
    // Enumeration numbers without a name are kept.
    auto e = decode<Error>(hex("08 63"));
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(static_cast<int>(e->code()), 99);
}

TEST(DecodeRules, PackedAndUnpackedEntriesFormOneListInArrivalOrder) {
    auto r = decode<Registered>(hex("12 02 01 02  10 03  12 01 04"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::vector<std::uint32_t>(r->supported_majors().begin(), r->supported_majors().end()),
              (std::vector<std::uint32_t>{1, 2, 3, 4}));
    auto unpacked = decode<HelloAck>(hex("18 04 18 02"));
    auto packed = decode<HelloAck>(hex("1a 02 04 02"));
    ASSERT_TRUE(unpacked.ok() && packed.ok());
    EXPECT_EQ(unpacked->SerializeAsString(), packed->SerializeAsString());
}

// Keys and lengths may be padded up to ten bytes; they read as their values
// wherever they stand, and the padded fields come out as the plain ones.
TEST(DecodeRules, PaddedKeysAndLengthsReadAsTheirValues) {
    struct Case {
        const char* name;
        const char* padded;
        const char* plain;
    };
    const Case cases[] = {
        {"envelope key, six bytes", "da 80 80 80 80 00 02 08 05", "5a 02 08 05"},
        {"envelope key, ten bytes", "da 80 80 80 80 80 80 80 80 00 02 08 05", "5a 02 08 05"},
        {"length of a member", "5a 82 80 80 80 80 00 08 05", "5a 02 08 05"},
        {"key inside a member", "5a 07 88 80 80 80 80 00 05", "5a 02 08 05"},
        {"length of a string", "4a 09 0a 82 80 80 80 80 00 61 62", "4a 04 0a 02 61 62"},
        {"length of a packed list", "12 09 1a 82 80 80 80 80 00 01 02", "12 04 1a 02 01 02"},
        {"unknown field with a padded key", "90 81 81 80 80 00 17 5a 02 08 05", "5a 02 08 05"},
        {"padded key of an unknown field inside a member", "5a 09 08 05 d0 80 80 80 80 00 01",
         "5a 02 08 05"},
    };
    for (const auto& c : cases) {
        auto padded = decode<ControlMessage>(hex(c.padded));
        auto plain = decode<ControlMessage>(hex(c.plain));
        ASSERT_TRUE(plain.ok()) << c.name;
        ASSERT_TRUE(padded.ok()) << c.name << ": " << padded.error().message();
        EXPECT_EQ(to_hex(encode(*padded)), to_hex(encode(*plain))) << c.name;
    }
}

TEST(DecodeRules, NestedMessagesAndOneOfMembersMerge) {
    // Two Hello members merge; a member of another kind replaces the body.
    auto merged = decode<ControlMessage>(hex("0a 03 12 01 61  0a 03 2a 01 62"));
    ASSERT_TRUE(merged.ok());
    ASSERT_TRUE(merged->has_hello());
    EXPECT_EQ(merged->hello().core_version(), "a");
    EXPECT_EQ(merged->hello().nonce(), "b");
    auto replaced = decode<ControlMessage>(hex("0a 03 12 01 61  6a 02 08 01"));
    ASSERT_TRUE(replaced.ok());
    ASSERT_TRUE(replaced->has_bye());
    EXPECT_EQ(replaced->bye().reason(), 1);
    // A nested message occurring twice is merged into the first.
    auto hello = decode<Hello>(hex("1a 02 18 05  1a 03 12 01 78"));
    ASSERT_TRUE(hello.ok()) << hello.error().message();
    EXPECT_EQ(hello->device().os(), 5);
    EXPECT_EQ(hello->device().name(), "x");
}

TEST(DecodeRules, BothMemberAndErrorOfARegisteredAnswerAreKept) {
    auto r = decode<RendezvousMessage>(hex("12 0b  0a 05 08 b1 c9 f9 2f  1a 02 08 05"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->has_registered());
    EXPECT_EQ(r->registered().device_id().value(), 100558001u);
    EXPECT_EQ(r->registered().error().code(), ERROR_CODE_AUTH_FAILED);
}

TEST(DecodeRules, UnknownFieldsOfEveryWireTypeAreSkippedAndNotKept) {
    struct Case {
        const char* name;
        const char* unknown;
    };
    const Case cases[] = {
        {"varint", "50 96 01"},
        {"64-bit", "51 01 02 03 04 05 06 07 08"},
        {"length-delimited", "52 03 61 62 63"},
        {"32-bit", "55 01 02 03 04"},
        {"group with content", "53 08 01 52 01 61 5b 5c 54"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A RelayToken with field 10 unknown between and after known fields:
        // encoded again it carries only its own fields.
        auto bytes = concat({hex("0a 01 61"), hex(c.unknown), hex("12 01 62"), hex(c.unknown)});
        auto t = decode<RelayToken>(bytes);
        ASSERT_TRUE(t.ok()) << t.error().message();
        EXPECT_EQ(to_hex(encode(*t)), "0a 01 61 12 01 62");
    }
}

TEST(DecodeRules, EnvelopesWithOnlyUnknownFieldsHaveNoBody) {
    auto rv = decode<RendezvousMessage>(hex("52 00"));  // field 10
    ASSERT_TRUE(rv.ok());
    EXPECT_EQ(rv->body_case(), RendezvousMessage::BODY_NOT_SET);
    auto cm = decode<ControlMessage>(hex("82 01 00"));  // field 16
    ASSERT_TRUE(cm.ok());
    EXPECT_EQ(cm->body_case(), ControlMessage::BODY_NOT_SET);
    auto stats = decode<Stats>(hex("48 01  08 07"));  // field 9 in Stats
    ASSERT_TRUE(stats.ok());
    EXPECT_EQ(stats->rtt_ms(), 7u);
}

TEST(DecodeRules, RelayTokenIsForwardedInItsDecodedForm) {
    // Arrived with an unknown field 7 and an empty key_b: forwarded without
    // field 7, with key_b as a zero-length field.
    auto offer = decode<RendezvousMessage>(hex("32 0b  32 09  0a 01 61  22 00  3a 02 08 01"));
    ASSERT_TRUE(offer.ok()) << offer.error().message();
    const RelayToken& token = offer->peer_offer().relay();
    EXPECT_EQ(to_hex(encode(token)), "0a 01 61 22 00");
    RelayToken copy = token;
    EXPECT_EQ(copy.relay_addr(), "a");

    auto without = decode<RendezvousMessage>(hex("32 02 40 01"));
    ASSERT_TRUE(without.ok());
    EXPECT_FALSE(without->peer_offer().has_relay());
}

TEST(DecodeRules, MembersNeverExpectedStillDecode) {
    auto result = decode<RendezvousMessage>(hex("3a 03 0a 01 70"));
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result->has_connect_result());
    auto heartbeat = decode<RendezvousMessage>(hex("42 02 18 03"));
    ASSERT_TRUE(heartbeat.ok());
    EXPECT_EQ(heartbeat->relay_heartbeat().active_pairs(), 3u);
}

// 100 start-group keys nested in the envelope are skipped; a 101st inside
// them reaches the limit.
TEST(DecodeRules, NestingBudgetOfOneHundred) {
    auto nested = [](int depth) {
        std::vector<std::uint8_t> b;
        for (int i = 0; i < depth; ++i) b.push_back(0x83), b.push_back(0x01);  // start group, field 16
        for (int i = 0; i < depth; ++i) b.push_back(0x84), b.push_back(0x01);  // end group, field 16
        return b;
    };
    auto ok = decode<ControlMessage>(nested(100));
    EXPECT_TRUE(ok.ok()) << ok.error().message();
    auto deep = decode<ControlMessage>(nested(101));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message(), "failed to decode Protobuf message: recursion limit reached");
    // Inside the deepest allowed group, any further field is one too many.
    auto b = nested(100);
    b.insert(b.begin() + 200, {0x80, 0x01, 0x00});
    auto field = decode<ControlMessage>(b);
    ASSERT_FALSE(field.ok());
    EXPECT_EQ(field.error().description(), "recursion limit reached");
}

TEST(DecodeRules, DecodingClearsTheTargetAndFailsAsAWhole) {
    ControlMessage m;
    m.mutable_bye()->set_detail("alt");
    ASSERT_TRUE(decode_into(m, hex("5a 02 08 07")).ok());
    EXPECT_FALSE(m.has_bye());
    EXPECT_EQ(m.ping().seq(), 7u);
    EXPECT_FALSE(decode_into(m, hex("5a 02 08")).ok());
}

}  // namespace
}  // namespace kestavon::protocol
