// The bytes of a relay binding: what the device sends, what it accepts back.

#include <gtest/gtest.h>

#include "net/connect/relay_datagram.h"
#include "protocol/decode.h"
#include "support/general/hex.h"
#include "support/net/quic_test_bed.h"

namespace kestavon::net {
namespace {

using testsupport::hex;

// Checks the encoders and decoders of the bind messages without any socket. A message is four
// magic bytes followed by a protobuf body, and the tests compare it with bytes written out by
// hand, probe the size limit and run tables of valid and invalid replies. The last test feeds each
// encoder into its decoder, which alone would miss a mistake made on both sides; the fixed bytes
// cover that. The sample token is short enough for its length to fit into one byte, which the
// hand-built request relies on.
protocol::RelayToken sample_token() {
    protocol::RelayToken t;
    t.set_relay_addr("r:1");
    t.set_pair_id("p");
    return t;
}

TEST(RelayDatagram, RequestIsMagicThenTokenThenRole) {
    const auto token_bytes = protocol::encode(sample_token());
    for (auto [role, last] : {std::pair{RELAY_ROLE_INITIATOR, 0x01}, std::pair{RELAY_ROLE_RESPONDER, 0x02}}) {
        auto request = encode_bind_request(sample_token(), role);
        ASSERT_TRUE(request);
        // 0x0A is field 1 with a length in front. The single length byte is right only for tokens
        // under 128 bytes.
        std::vector<std::uint8_t> expected = {0x00, 0x4B, 0x56,
                                              0x52, 0x0A, static_cast<std::uint8_t>(token_bytes.size())};
        expected.insert(expected.end(), token_bytes.begin(), token_bytes.end());
        // Field 2 as a varint: the role, whose value is the last byte of the request.
        expected.push_back(0x10);
        expected.push_back(static_cast<std::uint8_t>(last));
        EXPECT_EQ(*request, expected);
    }
}

TEST(RelayDatagram, TokenIsForwardedAsDecodedNotAsReceived) {
    // relay_addr "r:1", key_b present but empty (22 00), then an unknown field 7.
    auto token = protocol::decode<protocol::RelayToken>(hex("0a 03 72 3a 31 22 00 3a 01 78"));
    ASSERT_TRUE(token);
    auto request = encode_bind_request(*token, RELAY_ROLE_INITIATOR);
    ASSERT_TRUE(request);
    // Five bytes of relay_addr and two of the empty key_b give the length 07. The unknown field 3a
    // 01 78 is gone, while the empty but present field survives.
    EXPECT_EQ(*request, hex("00 4b 56 52  0a 07 0a 03 72 3a 31 22 00  10 01"));
}

TEST(RelayDatagram, BodyOfAtMost1200BytesGoesOutWhole) {
    // RelayBind = 0a, varint(len), token, 10 01; the token is 32 + a signature.
    for (std::size_t sig = 1100; sig < 1200; ++sig) {
        protocol::RelayToken t;
        t.set_signature(std::string(sig, 'x'));
        auto request = encode_bind_request(t, RELAY_ROLE_INITIATOR);
        RelayBind bind;
        *bind.mutable_token() = t;
        bind.set_role(RELAY_ROLE_INITIATOR);
        // Measured on a message built here, independently of the encoder. With a signature of 1192
        // bytes the token has 1 + 2 + 1192 = 1195, and tag, length and role add five: exactly
        // 1200.
        const std::size_t body = bind.ByteSizeLong();
        if (body <= MAX_RELAY_BIND_LEN) {
            ASSERT_TRUE(request) << body;
            // The four magic bytes come on top and do not count towards the limit.
            EXPECT_EQ(request->size(), body + 4);
            if (body == MAX_RELAY_BIND_LEN) {
                EXPECT_EQ(request->size(), 1204u);
            }
        } else {
            ASSERT_FALSE(request);
            ASSERT_TRUE(request.error().is(NetError::Kind::Frame));
            EXPECT_EQ(request.error().frame_error()->kind(), FrameError::Kind::TooLarge);
            EXPECT_EQ(request.error().frame_error()->length(), body);
            // The body grows by one byte per round, so on reaching 1201 the loop has already
            // checked 1200.
            if (body == MAX_RELAY_BIND_LEN + 1) return;
        }
    }
    // Keeps the test from passing without ever having crossed the limit.
    FAIL() << "no signature length gave a 1201-byte body";
}

TEST(RelayDatagram, RepliesThatAreReplies) {
    // Fields left out take their protobuf defaults, so a missing ok reads as false and a missing
    // detail as empty. That makes the bare magic a refusal.
    struct Case {
        const char* name;
        const char* hex;
        bool ok;
        const char* detail;
    } cases[] = {
        {"magic alone is a refusal without detail", "00 4b 56 52", false, ""},
        {"accepted", "00 4b 56 52 08 01", true, ""},
        {"refused with detail", "00 4b 56 52 12 04 76 6f 6c 6c", false, "voll"},
        {"unknown fields after ok and detail", "00 4b 56 52 08 01 12 01 78 18 05 22 01 79", true, "x"},
        {"a repeated field keeps its last value", "00 4b 56 52 08 01 08 00", false, ""},
    };
    for (const auto& c : cases) {
        auto reply = decode_bind_reply(hex(c.hex));
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->ok(), c.ok) << c.name;
        EXPECT_EQ(reply->detail(), c.detail) << c.name;
    }
}

TEST(RelayDatagram, DatagramsThatAreNoReply) {
    // The body must parse as a whole. In the last row c3 opens a two-byte character, but 28 cannot
    // continue it.
    const char* cases[] = {
        "",                         // empty
        "00 4b 56",                 // shorter than the magic
        "00 4b 56 53 08 01",        // another magic
        "c0 00 00 00 01",           // a QUIC long header
        "00 4b 56 52 08",           // body cut inside a varint
        "00 4b 56 52 0a 01 01",     // ok with the wrong wire type
        "00 4b 56 52 12 02 c3 28",  // detail that is no UTF-8
    };
    for (const char* text : cases) EXPECT_FALSE(decode_bind_reply(hex(text))) << text;
}

TEST(RelayDatagram, RelaySideReadsWhatTheDeviceWrites) {
    auto request = encode_bind_request(sample_token(), RELAY_ROLE_RESPONDER);
    ASSERT_TRUE(request);
    auto bind = decode_bind_request(*request);
    ASSERT_TRUE(bind);
    EXPECT_EQ(bind->role(), RELAY_ROLE_RESPONDER);
    EXPECT_EQ(bind->token().relay_addr(), "r:1");
    auto reply = decode_bind_reply(encode_bind_reply(false, "abgelaufen"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->detail(), "abgelaufen");
}

}  // namespace
}  // namespace kestavon::net
