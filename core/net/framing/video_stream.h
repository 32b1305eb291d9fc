#pragma once
// Video frame streams: one unidirectional stream per frame, holding the
// header's length H (4 bytes, little-endian, at most MAX_FRAME_LEN), the
// FrameHeader and the payload, and nothing after it.
//
// Writing copies only the length and the header into a buffer of H + 4 bytes;
// the payload goes out from the encoder's own shared buffer. Reading keeps the
// whole stream in one buffer and hands the payload on as a view of it.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "net/base/net_error.h"
#include "net/base/stream_io.h"
#include "net/framing/video_frame.h"
#include "protocol/messages.h"
#include "runtime/result.h"
#include "runtime/shared_bytes.h"

namespace kestavon::net {

// The longest frame stream a reader takes: 16 MiB + 4096 bytes.
inline constexpr std::size_t MAX_VIDEO_STREAM_LEN = 16'781'312;

// What the encoder produced for one frame.
struct EncodedFrame {
    rt::SharedBytes access_unit;  // Annex B
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool keyframe = false;
};

// Numbers the frame headers of one streaming run: 1 for the first, then one up
// per header built.
class FrameHeaderBuilder {
public:
    // `captured_at_ms` is the wall clock when the header is built (after
    // encoding, just before the stream is opened).
    protocol::FrameHeader build(const EncodedFrame& frame, std::uint32_t monitor,
                                std::optional<PointerPosition> pointer, std::uint64_t captured_at_ms);
    // The same, reading the wall clock.
    protocol::FrameHeader build_now(const EncodedFrame& frame, std::uint32_t monitor,
                                    std::optional<PointerPosition> pointer);
    std::uint64_t headers_built() const { return next_ - 1; }

private:
    std::uint64_t next_ = 1;
};

// The encoded length of the header, before anything is written.
std::size_t frame_header_encoded_len(const protocol::FrameHeader& header);

// Writes one frame to a freshly opened unidirectional stream and leaves the
// finish to the caller, for callers to whom a failed finish means nothing
// (the bytes were all accepted): TooLarge with H (nothing written) for a
// header over MAX_FRAME_LEN, Stream with the transport's text when a write
// fails.
asio::awaitable<rt::Result<void, NetError>> write_video_frame_unfinished(SendStream& stream,
                                                                         const protocol::FrameHeader& header,
                                                                         rt::SharedBytes payload);

// The same, then finishes the stream: a failed finish is Stream with the
// transport's text.
asio::awaitable<rt::Result<void, NetError>> write_video_frame(SendStream& stream,
                                                              const protocol::FrameHeader& header,
                                                              rt::SharedBytes payload);

// Checks one whole frame stream and builds its VideoFrame; nullopt drops it.
// A payload of another length than the header announces is logged at debug
// level (target kestavon_session::controller); every other drop is silent.
std::optional<VideoFrame> parse_video_stream(std::vector<std::uint8_t>&& stream_bytes);

// Reads one frame stream to its end (at most MAX_VIDEO_STREAM_LEN bytes) and
// parses it. A failed read, a reset or an over-long stream drop the frame. The
// reader never answers on the stream.
asio::awaitable<std::optional<VideoFrame>> read_video_frame(RecvStream& stream);

// Takes a frame without waiting, for example a bounded channel's try_send: a
// frame it cannot take (queue full or closed) is dropped.
using VideoFrameSink = std::function<void(VideoFrame&&)>;

// The task for one incoming frame stream: reads it and offers the frame.
asio::awaitable<void> receive_video_frame(std::unique_ptr<RecvStream> stream, VideoFrameSink sink);

}  // namespace kestavon::net
