/*
 * Checks the framing of control and rendezvous messages against exact bytes, size limits, cut-up
 * deliveries and transport failures. Messages pass through in-memory pipes, which let a test push
 * raw bytes, look at what was written, count reads and writes, and inject errors. Most cases push
 * a frame, or part of one, and then read it through a receiver, whose buffer carries state from
 * one read to the next. The order of pushes and reads within a test therefore matters.
 */
#include "net/framing/framed.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/decode.h"
#include "support/general/co_assert.h"
#include "support/general/hex.h"
#include "support/general/run.h"
#include "support/net/memory_stream.h"

namespace kestavon::net {
namespace {

using namespace std::chrono_literals;
using testsupport::concat;
using testsupport::hex;
using testsupport::to_hex;
using protocol::ControlMessage;
using protocol::RendezvousMessage;
using testsupport::run;
using testsupport::MemoryPipe;

// Encodes to 1a 02 18 01: 1a is field 3 with a length, 02 the length of the inner message, and 18
// 01 its field 3 set to true.
ControlMessage approval_request() {
    ControlMessage m;
    m.mutable_auth_proof()->set_request_approval(true);
    return m;
}

ControlMessage bye() {
    ControlMessage m;
    // Calling the mutable accessor is enough to select this body, though the inner message stays
    // empty. It encodes to 6a 00, field 13 with length 0, and so differs from a message without a
    // body.
    m.mutable_bye();
    return m;
}

// A ClipboardText whose whole envelope encodes to exactly `len` bytes.
ControlMessage message_of_length(std::size_t len) {
    ControlMessage m;
    // Starts with as many characters as the whole message may have. Tags and length prefixes come
    // on top, so the first attempt is too long and the loop shortens the text until the envelope
    // fits.
    std::string text(len, 'x');
    m.mutable_clipboard_text()->set_text(text);
    while (m.ByteSizeLong() > len) {
        text.pop_back();
        m.mutable_clipboard_text()->set_text(text);
    }
    // Not every length can be reached: where a length prefix shrinks by a byte, as from 128 to 127
    // characters, the total drops by more than one and can skip len. This check catches that.
    EXPECT_EQ(m.ByteSizeLong(), len);
    return m;
}

std::string all_written(const MemoryPipe& p) {
    std::vector<std::uint8_t> bytes;
    // Joins the writes in order, which hides where one ended and the next began. Tests that care
    // about the boundaries check writes() as well.
    for (const auto& w : p.written()) bytes.insert(bytes.end(), w.span().begin(), w.span().end());
    return to_hex(bytes);
}

struct FrameGolden {
    const char* name;
    ControlMessage message;
    const char* frame;
};

TEST(Framed, GoldenFramesBothWays) {
    // The last row is a frame of nothing but its length word. A message with no body selected
    // encodes to zero bytes, and reading it back must succeed rather than count as an error or an
    // end.
    const FrameGolden goldens[] = {
        {"approval request", approval_request(), "04 00 00 00 1a 02 18 01"},
        {"bye", bye(), "02 00 00 00 6a 00"},
        {"no body", ControlMessage(), "00 00 00 00"},
    };
    rt::Runtime rt({2, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        for (const auto& g : goldens) {
            const std::string where = g.name;
            auto out = MemoryPipe::create();
            auto send = out->send_half();
            EXPECT_TRUE((co_await write_control_message(*send, g.message)).ok());
            EXPECT_EQ(all_written(*out), to_hex(hex(g.frame))) << where;
            EXPECT_EQ(out->writes(), 1u) << where;   // one write per frame
            EXPECT_FALSE(out->finished()) << where;  // the writer never finishes

            auto in = MemoryPipe::create();
            FramedReceiver r(in->recv_half());
            in->push(hex(g.frame));
            auto got = co_await read_control_message(r);
            CO_ASSERT_TRUE(got.ok());
            EXPECT_EQ(got->SerializeAsString(), g.message.SerializeAsString()) << where;
            EXPECT_EQ(got->body_case(), g.message.body_case()) << where;
        }

        // A rendezvous frame, through a FramedStream.
        RendezvousMessage reg;
        auto* r = reg.mutable_register_device();
        r->mutable_protocol_version()->set_major(1);
        r->set_name("PC");
        r->set_os(1);
        r->set_core_version("0.1.0");
        // The length word is 0x13 = 19: two bytes of envelope (0a 11) and 17 of content, made up
        // of 4 for the version, 4 for the name, 2 for the os and 7 for the core version.
        const char* frame = "13 00 00 00 0a 11 0a 02 08 01 12 02 50 43 18 01 22 05 30 2e 31 2e 30";
        auto pair = testsupport::memory_stream_pair();
        EXPECT_TRUE((co_await write_rendezvous_message(pair.a, reg)).ok());
        EXPECT_EQ(all_written(*pair.a_to_b), to_hex(hex(frame)));
        auto back = co_await read_rendezvous_message(pair.b);
        CO_ASSERT_TRUE(back.ok());
        EXPECT_EQ(back->register_device().name(), "PC");
    });
}

TEST(Framed, LargestBodyPassesAndOneByteMoreIsRefusedBeforeSending) {
    rt::Runtime rt({2, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto pair = testsupport::memory_stream_pair();
        // The limit is inclusive: a body of exactly MAX_FRAME_LEN bytes must go out and come back.
        auto largest = message_of_length(MAX_FRAME_LEN);
        EXPECT_TRUE((co_await write_control_message(pair.a, largest)).ok());
        auto back = co_await read_control_message(pair.b);
        CO_ASSERT_TRUE(back.ok());
        EXPECT_EQ(back->clipboard_text().text().size(), largest.clipboard_text().text().size());

        auto too_large = co_await write_control_message(pair.a, message_of_length(MAX_FRAME_LEN + 1));
        CO_ASSERT_FALSE(too_large.ok());
        EXPECT_EQ(too_large.error().message(), "Rahmen zu groß: 1048577 Byte (Maximum 1048576)");
        // The one write counted is that of the largest message above. The size is checked before
        // anything is written, so the stream stays usable after a refusal.
        EXPECT_EQ(pair.a_to_b->writes(), 1u);  // nothing of it reached the stream
    });
}

// An oversized length is refused as soon as its four bytes are there, without
// waiting for a body, and keeps failing the stream the same way.
TEST(Framed, OversizedLengthIsRefusedBeforeItsBody) {
    rt::Runtime rt({2, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto in = MemoryPipe::create();
        FramedReceiver r(in->recv_half());
        // Little-endian, so the word is 0x00100001: 0x100000 = 1,048,576 is the maximum, and one
        // more is too much.
        in->push(hex("01 00 10 00"));  // 1,048,577, and the stream stays open
        // Two results are nested here. The outer one says whether the read ended within the time
        // limit, the inner one what the read itself returned.
        auto first = co_await rt::with_timeout(5s, read_control_message(r));
        CO_ASSERT_TRUE(first.ok());  // answered, not waiting for the body
        CO_ASSERT_FALSE(first->ok());
        const FrameError* fe = first->error().frame_error();
        CO_ASSERT_TRUE(fe != nullptr);
        EXPECT_EQ(fe->kind(), FrameError::Kind::TooLarge);
        EXPECT_EQ(fe->length(), 1048577u);
        // The refused length word stays at the head of the receive buffer. The second read finds
        // it there and fails again, so the read count must not move.
        const auto reads = in->reads();
        auto second = co_await read_control_message(r);
        CO_ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().message(), "Rahmen zu groß: 1048577 Byte (Maximum 1048576)");
        EXPECT_EQ(in->reads(), reads);  // without reading
    });
}

// One way to cut up the bytes. Deliveries are the pieces pushed into the pipe and must add up to
// the whole input; read limits cap what a single read hands out. An empty limit list leaves the
// reads uncapped.
struct Chunking {
    const char* name;
    std::vector<std::size_t> read_limits;  // per read_some
    std::vector<std::size_t> deliveries;   // how the bytes arrive, in pieces
};

// Two frames through every way of cutting them up: each comes back whole
// and in order.
TEST(Framed, ScriptedChunking) {
    const auto first = hex("04 00 00 00 1a 02 18 01");
    const auto second = hex("02 00 00 00 6a 00");
    const auto both = concat({first, second});
    // The first frame has 8 bytes, the second 6, together 14. In the last row the first delivery
    // of 10 bytes holds the whole first frame and two of the four length bytes of the second, so
    // the remainder must survive in the buffer between two reads.
    const Chunking cases[] = {
        {"one byte per read", {1}, {both.size()}},
        {"split length word", {}, {2, both.size() - 2}},
        {"length word, then body", {}, {4, 4, 6}},
        {"body split", {}, {6, 2, both.size() - 8}},
        {"both frames in one read", {}, {both.size()}},
        {"second frame's length with the first body", {}, {10, both.size() - 10}},
    };
    rt::Runtime rt({2, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (const auto& c : cases) {
            const std::string where = c.name;
            auto in = MemoryPipe::create();
            in->limit_reads(c.read_limits);
            // Shared with the reader task, which captures its own pointer, so the receiver lives
            // as long as either side uses it.
            auto receiver = std::make_shared<FramedReceiver>(in->recv_half());
            auto reader = rt::spawn(ex, [receiver]() -> asio::awaitable<std::vector<int>> {
                std::vector<int> bodies;
                for (int i = 0; i < 2; ++i) {
                    auto m = co_await read_control_message(*receiver);
                    // A failed read is recorded as -1, which matches neither expected body, so the
                    // comparison below shows which of the two reads went wrong.
                    bodies.push_back(m.ok() ? static_cast<int>(m->body_case()) : -1);
                }
                co_return bodies;
            });
            std::size_t at = 0;
            for (std::size_t n : c.deliveries) {
                in->push(std::span(both).subspan(at, n));
                at += n;
                // Each delivery is read before the next one comes, so no
                // read sees two: a fixed pause did not make sure of it on a
                // loaded machine.
                while (!in->unread().empty()) co_await asio::post(ex, asio::use_awaitable);
            }
            auto got = co_await reader.join();
            CO_ASSERT_TRUE(got.ok());
            EXPECT_EQ(*got, (std::vector<int>{ControlMessage::kAuthProof, ControlMessage::kBye})) << where;
            // Both frames were consumed to the last byte; a leftover would shift the start of the
            // next frame.
            EXPECT_EQ(receiver->buffered(), 0u) << where;
        }
    });
}

// The single read brings 14 bytes. The first message uses 8 of them and the second is answered
// from the 6 still buffered.
TEST(Framed, TwoFramesInOneReadNeedOneReadOnly) {
    rt::Runtime rt({2, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto in = MemoryPipe::create();
        FramedReceiver r(in->recv_half());
        in->push(hex("04 00 00 00 1a 02 18 01  02 00 00 00 6a 00"));
        EXPECT_TRUE((co_await read_control_message(r)).ok());
        EXPECT_TRUE((co_await read_control_message(r)).ok());
        EXPECT_EQ(in->reads(), 1u);
    });
}

TEST(Framed, EndOfStreamAnywhereIsStreamClosed) {
    const auto frame = hex("04 00 00 00 1a 02 18 01");
    rt::Runtime rt({2, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        // The cuts fall before any byte, inside the length word and one byte short of a full body.
        // The error is the same for all three, so a caller cannot tell a clean end from a
        // truncated frame by it.
        for (std::size_t cut : {std::size_t{0}, std::size_t{2}, frame.size() - 1}) {
            auto in = MemoryPipe::create();
            FramedReceiver r(in->recv_half());
            in->push(std::span(frame).first(cut));
            in->finish();
            auto got = co_await read_control_message(r);
            CO_ASSERT_FALSE(got.ok());
            EXPECT_TRUE(got.error().is(NetError::Kind::StreamClosed)) << "cut after " << cut;
            EXPECT_EQ(got.error().message(), "Stream geschlossen");
        }
        // After whole frames, the end comes once they are read.
        auto in = MemoryPipe::create();
        FramedReceiver r(in->recv_half());
        in->push(frame);
        in->finish();
        EXPECT_TRUE((co_await read_control_message(r)).ok());
        EXPECT_TRUE((co_await read_control_message(r)).error().is(NetError::Kind::StreamClosed));
    });
}

TEST(Framed, UndecodableBodyFailsThatFrameOnly) {
    rt::Runtime rt({2, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto in = MemoryPipe::create();
        FramedReceiver r(in->recv_half());
        // The first body is the single byte 0e, binary 00001 110: field 1 with wire type 6, which
        // protobuf does not define. The length word still tells where that frame ends, so it can
        // be dropped and the next read starts at 02 00 00 00.
        in->push(hex("01 00 00 00 0e  02 00 00 00 6a 00"));  // wire type 6, then a Bye
        auto bad = co_await read_control_message(r);
        CO_ASSERT_FALSE(bad.ok());
        const FrameError* fe = bad.error().frame_error();
        CO_ASSERT_TRUE(fe != nullptr);
        EXPECT_EQ(fe->kind(), FrameError::Kind::Invalid);
        EXPECT_EQ(bad.error().message(),
                  "Nachricht ungültig: failed to decode Protobuf message: invalid wire type value: 6");
        auto next = co_await read_control_message(r);
        CO_ASSERT_TRUE(next.ok());
        EXPECT_TRUE(next->has_bye());
    });
}

// A read given up after half a frame arrived loses nothing: the next read
// returns the frame whole.
TEST(Framed, AbandonedReadLosesNothing) {
    rt::Runtime rt({4, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto in = MemoryPipe::create();
        FramedReceiver r(in->recv_half());
        const auto frame = hex("04 00 00 00 1a 02 18 01");
        // Five bytes are the length word and the first of four body bytes, so the read has to wait
        // for more until its time limit ends it.
        in->push(std::span(frame).first(5));
        auto abandoned = co_await rt::with_timeout(5ms, read_control_message(r));
        EXPECT_FALSE(abandoned.ok());
        // The abandoned read neither dropped the partial frame nor took it for a whole one.
        EXPECT_EQ(r.buffered(), 5u);
        in->push(std::span(frame).subspan(5));
        auto got = co_await read_control_message(r);
        CO_ASSERT_TRUE(got.ok());
        EXPECT_TRUE(got->auth_proof().request_approval());
    });
}

// The same reset is worded differently by the two readers: the rendezvous reader gives the
// description alone, the control reader adds the structured form, here (Reset(7)).
TEST(Framed, TransportFailureTexts) {
    const StreamFailure reset{StreamFailure::Kind::Reset, 7, {}};
    rt::Runtime rt({2, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        {
            auto pair = testsupport::memory_stream_pair();
            pair.a_to_b->fail_reads(reset, false);
            auto got = co_await read_rendezvous_message(pair.b);
            CO_ASSERT_FALSE(got.ok());
            EXPECT_TRUE(got.error().is(NetError::Kind::Stream));
            EXPECT_EQ(got.error().message(),
                      "Stream-Fehler: Stream von der Gegenstelle abgebrochen (Code 7)");
        }
        {
            auto in = MemoryPipe::create();
            FramedReceiver r(in->recv_half());
            in->fail_reads(reset, false);
            auto got = co_await read_control_message(r);
            CO_ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().message(),
                      "Stream-Fehler: Stream von der Gegenstelle abgebrochen (Code 7) (Reset(7))");
        }
        {
            auto out = MemoryPipe::create();
            auto send = out->send_half();
            out->fail_writes({StreamFailure::Kind::Stopped, 9, {}});
            auto w = co_await write_control_message(*send, bye());
            CO_ASSERT_FALSE(w.ok());
            EXPECT_EQ(w.error().message(), "Stream-Fehler: Senden von der Gegenstelle gestoppt (Code 9)");
        }
    });
}

// Splitting keeps what the receive buffer holds.
TEST(Framed, SplitMovesTheBufferedBytesWithTheReceiver) {
    rt::Runtime rt({2, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto pair = testsupport::memory_stream_pair();
        // The 13 bytes are a whole frame of 8 and 5 of the 6 bytes of a second one. The first read
        // takes in more than it returns, which leaves 5 buffered for the split to carry over.
        pair.a_to_b->push(hex("04 00 00 00 1a 02 18 01  02 00 00 00 6a"));
        EXPECT_TRUE((co_await read_control_message(pair.b)).ok());
        // split() works on an rvalue and moves both halves out, so pair.b is not used again. The
        // pipe behind it stays connected: the byte pushed next reaches the separated receiver and
        // completes the frame.
        auto [send, receiver] = std::move(pair.b).split();
        EXPECT_EQ(receiver.buffered(), 5u);
        pair.a_to_b->push(hex("00"));
        auto got = co_await read_control_message(receiver);
        CO_ASSERT_TRUE(got.ok());
        EXPECT_TRUE(got->has_bye());
        EXPECT_TRUE((co_await write_control_message(*send, bye())).ok());
        EXPECT_EQ(all_written(*pair.b_to_a), "02 00 00 00 6a 00");
    });
}

}  // namespace
}  // namespace kestavon::net
