/*
 * Checks video frames sent one per stream: a 4-byte little-endian header length H, the encoded
 * header, then the payload up to the end of the stream. Builder tests fix how headers are numbered
 * and filled, writer tests look at the separate writes and the finish, and reader tests decide
 * which byte streams give a frame. Helpers build streams of chosen sizes, also ones whose header
 * and payload disagree. The last test sends frames through builder, writer and reader into a
 * bounded queue.
 */
#include "net/framing/video_stream.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "protocol/decode.h"
#include "runtime/channel.h"
#include "runtime/logging.h"
#include "support/general/co_assert.h"
#include "support/general/hex.h"
#include "support/general/run.h"
#include "support/net/memory_stream.h"

namespace kestavon::net {
namespace {

using namespace std::chrono_literals;
using testsupport::hex;
using testsupport::to_hex;
using protocol::FrameHeader;
using testsupport::run;
using testsupport::MemoryPipe;

// Builds the bytes of a stream by hand, independently of the writer under test. payload_len need
// not match the payload_bytes in the header, which is how tests make a mismatch. The payload is
// filled with 0xab.
std::vector<std::uint8_t> stream_of(const FrameHeader& h, std::size_t payload_len) {
    const std::size_t len = h.ByteSizeLong();
    std::vector<std::uint8_t> s(4 + len + payload_len, 0xab);
    s[0] = static_cast<std::uint8_t>(len);
    s[1] = static_cast<std::uint8_t>(len >> 8);
    s[2] = static_cast<std::uint8_t>(len >> 16);
    s[3] = static_cast<std::uint8_t>(len >> 24);
    // Uses the sizes cached by ByteSizeLong() above, so that call has to come first and the header
    // must not change in between.
    h.SerializeWithCachedSizesToArray(s.data() + 4);
    return s;
}

FrameHeader header_with_payload(std::uint32_t n) {
    FrameHeader h;
    h.set_sequence(3);
    h.set_payload_bytes(n);
    return h;
}

// A well-formed stream of exactly `total` bytes.
std::vector<std::uint8_t> stream_of_total(std::size_t total) {
    FrameHeader h = header_with_payload(0);
    // The announced payload size is itself part of the header, and its encoding grows with the
    // value. The first pass works from a header without it and comes out too large, the second
    // corrects for the grown header, and the third settles a size that moved once more.
    for (int i = 0; i < 3; ++i) h.set_payload_bytes(static_cast<std::uint32_t>(total - 4 - h.ByteSizeLong()));
    auto s = stream_of(h, total - 4 - h.ByteSizeLong());
    EXPECT_EQ(s.size(), total);
    return s;
}

// A header whose encoding is exactly `len` bytes (the shape picture is never
// written by us, but a peer may send one).
FrameHeader header_of_length(std::size_t len, std::uint32_t payload) {
    FrameHeader h = header_with_payload(payload);
    // The payload size is already set at this point, since it counts towards the length. The
    // picture starts at len bytes, which is too much together with the other fields, and shrinks
    // until the header fits.
    std::string png(len, 'p');
    h.mutable_cursor()->set_shape_png(png);
    while (h.ByteSizeLong() > len) {
        png.pop_back();
        h.mutable_cursor()->set_shape_png(png);
    }
    EXPECT_EQ(h.ByteSizeLong(), len);
    return h;
}

TEST(VideoFrameHeader, BuilderNumbersFramesAndFillsEveryField) {
    FrameHeaderBuilder b;
    // The length 5 is given explicitly because the data begins with zero bytes; taken as a C
    // string it would be empty.
    EncodedFrame f{rt::SharedBytes::copy_of(std::string_view("\0\0\0\1\x65", 5)), 1920, 1080, true};
    auto first = b.build(f, 2, PointerPosition{0.25f, 0.75f}, 1700000000123);
    // The same frame built again gets the next number: the sequence belongs to the builder and
    // starts at 1. Without a pointer position the header has no cursor at all, rather than one at
    // 0, 0.
    auto second = b.build(f, 2, std::nullopt, 1700000000200);
    EXPECT_EQ(first.sequence(), 1u);
    EXPECT_EQ(second.sequence(), 2u);
    EXPECT_EQ(b.headers_built(), 2u);
    EXPECT_EQ(first.monitor(), 2u);
    EXPECT_EQ(first.captured_at().unix_millis(), 1700000000123u);
    EXPECT_TRUE(first.keyframe());
    EXPECT_EQ(first.codec(), 1);
    EXPECT_EQ(first.width(), 1920u);
    EXPECT_EQ(first.height(), 1080u);
    EXPECT_EQ(first.payload_bytes(), 5u);
    ASSERT_TRUE(first.has_cursor());
    EXPECT_TRUE(first.cursor().visible());
    EXPECT_FLOAT_EQ(first.cursor().x(), 0.25f);
    EXPECT_FALSE(second.has_cursor());
    // Built at a clock reading of 0 the timestamp is still present.
    EXPECT_TRUE(b.build(f, 0, std::nullopt, 0).has_captured_at());
}

TEST(VideoFrameHeader, AllZeroHeaderEncodesToNothing) {
    // Fields at their default are not written, so H = 0 is a legal header length and the reader
    // has to accept it.
    EXPECT_EQ(frame_header_encoded_len(FrameHeader()), 0u);
}

TEST(VideoFrameWriter, OneHeaderBufferThenThePayloadsOwnBytesThenFinish) {
    rt::Runtime rt({2, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto pipe = MemoryPipe::create();
        auto send = pipe->send_half();
        FrameHeaderBuilder b;
        EncodedFrame f{rt::SharedBytes::copy_of(std::string_view("\0\0\0\1\x65\x88", 6)), 64, 32, false};
        auto header = b.build(f, 0, std::nullopt, 5);
        EXPECT_TRUE((co_await write_video_frame(*send, header, f.access_unit)).ok());
        auto writes = pipe->written();
        // Length word and header share the first write, and the payload is the second.
        CO_ASSERT_EQ(writes.size(), 2u);
        const std::size_t h = frame_header_encoded_len(header);
        EXPECT_EQ(writes[0].size(), h + 4);
        // Compares only the lowest byte of the length word, which is enough because this small
        // header is shorter than 256 bytes.
        EXPECT_EQ(writes[0][0], h);
        // Equal addresses show that the payload was handed on as the same buffer; equal contents
        // would not prove that.
        EXPECT_EQ(writes[1].data(), f.access_unit.data());  // not copied
        EXPECT_TRUE(pipe->finished());
        auto decoded = protocol::decode<FrameHeader>(writes[0].span().subspan(4));
        CO_ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(decoded->SerializeAsString(), header.SerializeAsString());
    });
}

TEST(VideoFrameWriter, OversizedHeaderWritesNothing) {
    rt::Runtime rt({2, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto pipe = MemoryPipe::create();
        auto send = pipe->send_half();
        // One byte over the limit. The length is checked before the first write, so the stream is
        // neither written to nor finished.
        auto header = header_of_length(MAX_FRAME_LEN + 1, 0);
        auto r = co_await write_video_frame(*send, header, rt::SharedBytes());
        CO_ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Rahmen zu groß: 1048577 Byte (Maximum 1048576)");
        EXPECT_EQ(pipe->writes(), 0u);
        EXPECT_FALSE(pipe->finished());
    });
}

TEST(VideoFrameWriter, WriteFailureCarriesTheTransportText) {
    rt::Runtime rt({2, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto pipe = MemoryPipe::create();
        auto send = pipe->send_half();
        // Makes the pipe refuse writes, so the error comes from sending and not from a check of
        // the header.
        pipe->fail_writes({StreamFailure::Kind::ConnectionLost, 0, {}});
        auto r = co_await write_video_frame(*send, header_with_payload(0), rt::SharedBytes());
        CO_ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Stream-Fehler: Verbindung verloren");
    });
}

// A peer that stopped reading after every byte was accepted: the frame
// itself went out whole, only the finish fails.
TEST(VideoFrameWriter, FailedFinishIsTheCallersOwnWithTheUnfinishedWriter) {
    rt::Runtime rt({2, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        FrameHeaderBuilder b;
        EncodedFrame f{rt::SharedBytes::copy_of(std::string_view("\0\0\0\1\x65\x88", 6)), 64, 32, true};
        auto header = b.build(f, 1, PointerPosition{0.5f, 0.5f}, 9);
        const StreamFailure stopped{StreamFailure::Kind::Stopped, 7, {}};

        auto pipe = MemoryPipe::create();
        auto send = pipe->send_half();
        pipe->fail_finish(stopped);
        // This writer leaves the finish to its caller. It succeeds although the finish is set to
        // fail, and the failure shows up only when the test finishes the send half itself.
        auto unfinished = co_await write_video_frame_unfinished(*send, header, f.access_unit);
        EXPECT_TRUE(unfinished.ok()) << unfinished.error().message();
        EXPECT_FALSE(pipe->finished());
        EXPECT_FALSE(send->finish().ok());
        // What the reader gets is the whole frame.
        pipe->finish();
        // The end of the stream was set on the pipe directly, past the failing send half, so the
        // reader sees the two writes followed by a normal end.
        auto recv = pipe->recv_half();
        auto frame = co_await read_video_frame(*recv);
        CO_ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->sequence, 1u);
        EXPECT_EQ(frame->monitor, 1u);
        EXPECT_TRUE(frame->keyframe);
        EXPECT_EQ(to_hex(frame->payload.span()), "00 00 00 01 65 88");

        // The finishing writer reports the same finish as its failure.
        auto other = MemoryPipe::create();
        auto other_send = other->send_half();
        other->fail_finish(stopped);
        auto finished = co_await write_video_frame(*other_send, header, f.access_unit);
        CO_ASSERT_FALSE(finished.ok());
        EXPECT_EQ(finished.error().message(), "Stream-Fehler: Senden von der Gegenstelle gestoppt (Code 7)");
        // Both writes had gone through before the finish failed, so an error from this writer does
        // not mean that the frame was not sent.
        EXPECT_EQ(other->writes(), 2u);
    });
}

struct StreamCase {
    const char* name;
    // A function rather than the bytes themselves: each stream, some of them as large as the
    // limits allow, is built when its case runs and released after it.
    std::function<std::vector<std::uint8_t>()> bytes;
    bool accepted;
};

// A stream is accepted if H is at most MAX_FRAME_LEN, the header lies fully inside the stream and
// decodes, the rest is exactly payload_bytes long, and the total does not exceed
// MAX_VIDEO_STREAM_LEN. Both limits are inclusive, so each is tested at its value and one byte
// above.
TEST(VideoFrameReader, WhichStreamsAreAccepted) {
    const StreamCase cases[] = {
        {"three bytes", [] { return hex("00 00 00"); }, false},
        {"four bytes announcing H = 1", [] { return hex("01 00 00 00"); }, false},
        {"header longer than the stream", [] { return hex("05 00 00 00 08 01"); }, false},
        {"empty header, no payload", [] { return hex("00 00 00 00"); }, true},
        {"payload_bytes 0 and no payload", [] { return stream_of(header_with_payload(0), 0); }, true},
        {"payload as announced", [] { return stream_of(header_with_payload(1000), 1000); }, true},
        {"payload one byte short", [] { return stream_of(header_with_payload(1000), 999); }, false},
        {"header that does not decode", [] { return hex("02 00 00 00 0e 00 61 62"); }, false},
        {"header of exactly MAX_FRAME_LEN", [] { return stream_of(header_of_length(MAX_FRAME_LEN, 10), 10); },
         true},
        {"header one byte over MAX_FRAME_LEN",
         [] { return stream_of(header_of_length(MAX_FRAME_LEN + 1, 10), 10); }, false},
        {"stream of exactly the limit", [] { return stream_of_total(MAX_VIDEO_STREAM_LEN); }, true},
        {"stream one byte over the limit", [] { return stream_of_total(MAX_VIDEO_STREAM_LEN + 1); }, false},
    };
    rt::Runtime rt({2, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            auto bytes = c.bytes();
            auto pipe = MemoryPipe::create();
            auto recv = pipe->recv_half();
            pipe->push(bytes);
            pipe->finish();
            auto frame = co_await read_video_frame(*recv);
            EXPECT_EQ(frame.has_value(), c.accepted) << c.name;
            if (frame) {
                // Three of the four length bytes are enough: an accepted header has at most
                // 1,048,576 = 0x100000 bytes, so the fourth is zero.
                const std::size_t h = bytes[0] | bytes[1] << 8 | bytes[2] << 16;
                EXPECT_EQ(frame->payload.size(), bytes.size() - 4 - h) << c.name;
            }
        }
    });
}

TEST(VideoFrameReader, FrameCarriesTheHeaderValuesAndAViewOfThePayload) {
    FrameHeader h;
    h.set_sequence(42);
    h.set_monitor(1);
    h.mutable_captured_at()->set_unix_millis(1700000000999);
    h.set_keyframe(true);
    h.set_codec(7);  // not looked at
    h.set_width(1280);
    h.set_height(720);
    h.set_payload_bytes(3);
    h.mutable_cursor()->set_visible(true);
    h.mutable_cursor()->set_x(0.5f);
    h.mutable_cursor()->set_y(1.0f);
    auto bytes = stream_of(h, 3);
    // Remembered before the move. Moving a vector keeps its storage, so the payload can be checked
    // below to point into this same buffer, just behind the length word and the header.
    const std::uint8_t* buffer = bytes.data();
    auto f = parse_video_stream(std::move(bytes));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->sequence, 42u);
    EXPECT_EQ(f->monitor, 1u);
    EXPECT_EQ(f->captured_at_ms, 1700000000999u);
    EXPECT_TRUE(f->keyframe);
    EXPECT_EQ(f->width, 1280u);
    EXPECT_EQ(f->height, 720u);
    EXPECT_EQ(f->pointer, (PointerPosition{0.5f, 1.0f}));
    EXPECT_EQ(f->payload.data(), buffer + 4 + h.ByteSizeLong());  // the stream's own buffer
    EXPECT_EQ(to_hex(f->payload.span()), "ab ab ab");

    FrameHeader bare;
    // A cursor that is present but not visible gives no pointer, even with a coordinate set. The
    // missing timestamp is read as 0.
    bare.mutable_cursor()->set_visible(false);
    bare.mutable_cursor()->set_x(0.3f);
    auto g = parse_video_stream(stream_of(bare, 0));
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->captured_at_ms, 0u);
    EXPECT_FALSE(g->pointer.has_value());
}

TEST(VideoFrameReader, OnlyALengthMismatchIsLogged) {
    // Holds up to 8 lines, so unexpected extra ones would be seen too. The level has to be lowered
    // to debug, at which the mismatch is logged.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    auto log = rt::logger("kestavon_session::controller");
    log->sinks().push_back(sink);
    log->set_level(spdlog::level::debug);
    // Three rejections for different reasons: 6 payload bytes where 5 are announced, a header with
    // the undefined wire type 6, and a header length of 1 with nothing behind it. The first alone
    // may leave a line.
    EXPECT_FALSE(parse_video_stream(stream_of(header_with_payload(5), 6)).has_value());
    EXPECT_FALSE(parse_video_stream(hex("02 00 00 00 0e 00")).has_value());
    EXPECT_FALSE(parse_video_stream(hex("01 00 00 00")).has_value());
    auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[debug] Frame-Länge passt nicht expected=5 got=6"), std::string::npos)
        << lines[0];
}

TEST(VideoFrameReader, FailedStreamDropsTheFrame) {
    rt::Runtime rt({2, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto pipe = MemoryPipe::create();
        auto recv = pipe->recv_half();
        // Two of the four announced payload bytes arrive before the reset. The reader reports this
        // as a missing frame, without an error of its own.
        pipe->push(stream_of(header_with_payload(4), 2));
        pipe->fail_reads({StreamFailure::Kind::Reset, 3, {}}, true);
        EXPECT_FALSE((co_await read_video_frame(*recv)).has_value());
    });
}

// Written and read back through a stream cut into small reads, then offered
// to a dropping queue of 8: the ninth frame is dropped without waiting.
TEST(VideoFrameStream, RoundTripIntoADroppingQueue) {
    rt::Runtime rt({4, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto [tx, rx] = rt::channel<VideoFrame>(8);
        FrameHeaderBuilder b;
        for (int i = 0; i < 9; ++i) {
            auto pipe = MemoryPipe::create();
            pipe->limit_reads({7, 1, 100});
            auto send = pipe->send_half();
            // Size and fill both depend on i, so a mixed-up frame would be noticed. For i = 3 it
            // is 3003 bytes of value 3, with sequence 4 and timestamp 1003.
            std::vector<std::uint8_t> au(3000 + i, static_cast<std::uint8_t>(i));
            EncodedFrame f{rt::SharedBytes(std::move(au)), 640, 480, i == 0};
            auto header = b.build(f, 0, PointerPosition{0.1f, 0.2f}, 1000 + i);
            EXPECT_TRUE((co_await write_video_frame(*send, header, f.access_unit)).ok());
            // Named: a lambda temporary inside a co_await statement is
            // destroyed twice by g++ 12.
            VideoFrameSink sink = [sender = tx](VideoFrame&& v) mutable {
                (void)sender.try_send(std::move(v));
            };
            // Returns even for the ninth frame, when the queue is full: the sink uses try_send,
            // which does not wait, and ignores its result.
            co_await receive_video_frame(pipe->recv_half(), std::move(sink));
        }
        EXPECT_EQ(rx.size(), 8u);
        // The queue keeps the oldest frames. Sequences 1 to 8 come out in order, and it is the
        // newest, 9, that was lost.
        for (int i = 0; i < 8; ++i) {
            auto f = rx.try_receive();
            CO_ASSERT_TRUE(f.ok());
            EXPECT_EQ(f->sequence, static_cast<std::uint64_t>(i + 1));
            EXPECT_EQ(f->payload.size(), static_cast<std::size_t>(3000 + i));
            EXPECT_EQ(f->payload[0], i);
            EXPECT_EQ(f->captured_at_ms, static_cast<std::uint64_t>(1000 + i));
            EXPECT_EQ(f->keyframe, i == 0);
        }
    });
}

}  // namespace
}  // namespace kestavon::net
