/*
 * Sends and receives video frames, one per stream, as a length word, an encoded header and the
 * payload. When sending, the builder numbers and fills the header, and the payload written after
 * it must be the one the header was built from, because the receiver compares the sizes. When
 * receiving, the stream is gathered to its end in one buffer, which is then checked and moved into
 * the frame, and a frame that passes goes to the sink. The builder's counter carries over between
 * frames, while each read has its own buffer.
 */
#include "net/framing/video_stream.h"

#include <algorithm>

#include "net/framing/framed.h"
#include "protocol/constants.h"
#include "protocol/decode.h"
#include "runtime/clock.h"
#include "runtime/logging.h"

namespace kestavon::net {

namespace {

constexpr std::size_t kFirstRead = 64 * 1024;
// The most one read asks for.
constexpr std::size_t kReadChunk = 256 * 1024;

// The stream's full length once its header is known, so the buffer can be
// sized once; one byte more to see a stream that runs on. Reserved only, not
// written: a header may claim 16 MiB and send nothing more.
std::size_t planned_capacity(const std::vector<std::uint8_t>& buf) {
    // 0 means no plan yet: the caller goes on doubling its buffer and asks again after the next
    // read.
    if (buf.size() < 4) return 0;
    const std::size_t h = frame_length_word(buf.data());
    if (h > MAX_FRAME_LEN || buf.size() < 4 + h) return 0;
    auto header = protocol::decode<protocol::FrameHeader>(std::span(buf.data() + 4, h));
    if (!header.ok()) return 0;
    // With H = 40 and a payload of 100000 this gives 4 + 40 + 100000 + 1 = 100045. The cap keeps a
    // large claimed length from reserving more than the reader would accept.
    return std::min<std::size_t>(4 + h + header->payload_bytes() + 1, MAX_VIDEO_STREAM_LEN + 1);
}

}  // namespace

protocol::FrameHeader FrameHeaderBuilder::build(const EncodedFrame& frame, std::uint32_t monitor,
                                                std::optional<PointerPosition> pointer,
                                                std::uint64_t captured_at_ms) {
    protocol::FrameHeader h;
    // The number is used up here, even if the frame is never sent afterwards.
    h.set_sequence(next_++);
    h.set_monitor(monitor);
    h.mutable_captured_at()->set_unix_millis(captured_at_ms);
    h.set_keyframe(frame.keyframe);
    h.set_codec(protocol::CODEC_H264);
    h.set_width(frame.width);
    h.set_height(frame.height);
    h.set_payload_bytes(static_cast<std::uint32_t>(frame.access_unit.size()));
    // Without a pointer the cursor field stays unset, which the parser turns back into an empty
    // optional.
    if (pointer) {
        auto* c = h.mutable_cursor();
        c->set_visible(true);
        c->set_x(pointer->x);
        c->set_y(pointer->y);
    }
    return h;
}

protocol::FrameHeader FrameHeaderBuilder::build_now(const EncodedFrame& frame, std::uint32_t monitor,
                                                    std::optional<PointerPosition> pointer) {
    return build(frame, monitor, pointer, rt::unix_millis_now());
}

std::size_t frame_header_encoded_len(const protocol::FrameHeader& header) {
    return header.ByteSizeLong();
}

asio::awaitable<rt::Result<void, NetError>> write_video_frame_unfinished(SendStream& stream,
                                                                         const protocol::FrameHeader& header,
                                                                         rt::SharedBytes payload) {
    // Encoding comes before the first write, so a header that cannot be encoded leaves the stream
    // untouched.
    auto head = encode_frame(header);
    if (!head) co_return rt::err(std::move(head).error());
    if (auto r = co_await stream.write_all(rt::SharedBytes(std::move(head).value())); !r.ok())
        co_return rt::err(NetError::stream(r.error().write_description()));
    if (!payload.empty()) {
        if (auto r = co_await stream.write_all(std::move(payload)); !r.ok())
            co_return rt::err(NetError::stream(r.error().write_description()));
    }
    co_return rt::ok<NetError>();
}

asio::awaitable<rt::Result<void, NetError>> write_video_frame(SendStream& stream,
                                                              const protocol::FrameHeader& header,
                                                              rt::SharedBytes payload) {
    auto written = co_await write_video_frame_unfinished(stream, header, std::move(payload));
    if (!written.ok()) co_return written;
    if (auto r = stream.finish(); !r.ok()) co_return rt::err(NetError::stream(r.error().write_description()));
    co_return rt::ok<NetError>();
}

std::optional<VideoFrame> parse_video_stream(std::vector<std::uint8_t>&& bytes) {
    const std::size_t total = bytes.size();
    if (total < 4 || total > MAX_VIDEO_STREAM_LEN) return std::nullopt;
    const std::size_t h = frame_length_word(bytes.data());
    // The header must fit into what arrived: with 30 bytes in all, H may be at most 26.
    if (h > MAX_FRAME_LEN || h + 4 > total) return std::nullopt;
    auto header = protocol::decode<protocol::FrameHeader>(std::span(bytes.data() + 4, h));
    if (!header.ok()) return std::nullopt;
    const std::size_t got = total - 4 - h;
    // Both a stream cut short and one with bytes after the payload fail here.
    if (got != header->payload_bytes()) {
        rt::logger("kestavon_session::controller")
            ->debug("Frame-Länge passt nicht expected={} got={}", header->payload_bytes(), got);
        return std::nullopt;
    }
    VideoFrame f;
    // The offset and length were worked out before the move empties `bytes`. For 1044 bytes with H
    // = 40, the view starts at 44 and covers 1000 bytes.
    f.payload = rt::SharedBytes(std::move(bytes)).slice(4 + h, got);
    f.sequence = header->sequence();
    f.captured_at_ms = header->has_captured_at() ? header->captured_at().unix_millis() : 0;
    f.width = header->width();
    f.height = header->height();
    f.monitor = header->monitor();
    f.keyframe = header->keyframe();
    // A cursor that is present but not visible counts as no pointer, so its coordinates are
    // ignored.
    if (header->has_cursor() && header->cursor().visible())
        f.pointer = PointerPosition{header->cursor().x(), header->cursor().y()};
    return f;
}

asio::awaitable<std::optional<VideoFrame>> read_video_frame(RecvStream& stream) {
    std::vector<std::uint8_t> buf;
    buf.reserve(kFirstRead);
    bool planned = false;
    for (;;) {
        if (!planned) {
            if (const std::size_t cap = planned_capacity(buf)) {
                buf.reserve(cap);
                planned = true;
            }
        }
        // A stream of exactly the limit still passes and gets one more read to find its end; one
        // byte beyond it drops the frame.
        if (buf.size() > MAX_VIDEO_STREAM_LEN) co_return std::nullopt;
        // Room for at least one more byte than the limit, to see a stream that
        // is too long.
        if (buf.size() == buf.capacity()) buf.reserve(std::min(buf.capacity() * 2, MAX_VIDEO_STREAM_LEN + 1));
        // Only the bytes of one read are written to (resize fills them):
        // reserved pages the peer never sends stay untouched, so what the
        // buffer holds in memory follows what arrived, whatever the header
        // claims.
        const std::size_t room = std::min(buf.capacity() - buf.size(), kReadChunk);
        const std::size_t had = buf.size();
        // `room` is at least 1 here, because a full buffer has just grown; a read into no space
        // could not be told from the stream's end.
        buf.resize(had + room);
        auto n = co_await stream.read_some(std::span<std::uint8_t>(buf.data() + had, room));
        if (!n.ok()) co_return std::nullopt;
        // Cuts off the filler the read did not overwrite, so that size() again counts received
        // bytes only.
        buf.resize(had + *n);
        if (*n == 0) break;
    }
    co_return parse_video_stream(std::move(buf));
}

// The coroutine owns the stream and the sink, so both last across the suspended reads.
asio::awaitable<void> receive_video_frame(std::unique_ptr<RecvStream> stream, VideoFrameSink sink) {
    auto frame = co_await read_video_frame(*stream);
    if (frame) sink(std::move(*frame));
}

}  // namespace kestavon::net
