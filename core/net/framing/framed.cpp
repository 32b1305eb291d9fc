/*
 * Carries protobuf messages over a byte stream as frames: a 4-byte little-endian length, then the
 * body. For reading, `next_body` collects chunks in `buf_` until a frame is complete and returns a
 * view of its body, and `consume_frame` then steps past it. For writing, the frame is built whole
 * and handed to the stream in one `write_all`. Both directions refuse bodies longer than
 * `MAX_FRAME_LEN`.
 */
#include "net/framing/framed.h"

#include <fmt/format.h>

#include <cstring>

#include "protocol/decode.h"

namespace kestavon::net {

namespace {

constexpr std::size_t kInitialBuffer = 4096;
constexpr std::size_t kReadChunk = 8192;
// A buffer that grew for a large frame is given back once it is empty.
constexpr std::size_t kKeepCapacity = 64 * 1024;

std::string read_failure_text(const StreamFailure& f, ReadFailureText style) {
    if (style == ReadFailureText::Description) return f.read_description();
    return fmt::format("{} ({})", f.read_description(), f.structured());
}

// The body is a view into the receiver's buffer, so it is decoded before `consume_frame`, which
// may clear or replace that buffer. A frame that fails to decode is consumed as well, so the next
// read starts at the following frame.
template <class M>
asio::awaitable<rt::Result<M, NetError>> read_message(FramedReceiver& r, ReadFailureText style) {
    auto body = co_await r.next_body(style);
    if (!body.ok()) co_return rt::err(std::move(body).error());
    auto decoded = protocol::decode<M>(*body);
    r.consume_frame();
    if (!decoded.ok()) co_return rt::err(NetError::frame(FrameError::invalid(decoded.error().message())));
    co_return std::move(*decoded);
}

}  // namespace

FramedReceiver::FramedReceiver(std::unique_ptr<RecvStream> recv) : recv_(std::move(recv)) {
    buf_.reserve(kInitialBuffer);
}

// Moves the unread bytes to the front: with `start_` 100 and size 130, 30 bytes go to offset 0.
// Source and target may overlap, hence `memmove`. Views handed out earlier become invalid.
void FramedReceiver::compact() {
    if (start_ == 0) return;
    const std::size_t live = buf_.size() - start_;
    if (live) std::memmove(buf_.data(), buf_.data() + start_, live);
    buf_.resize(live);
    start_ = 0;
}

// Call once after a successful `next_body`, which sets `pending_len_`. A body of 10 bytes moves
// `start_` by 14.
void FramedReceiver::consume_frame() {
    start_ += 4 + pending_len_;
    pending_len_ = 0;
    if (start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
        if (buf_.capacity() > kKeepCapacity) {
            // `clear()` keeps the capacity; swapping with a small vector is what releases the
            // memory.
            std::vector<std::uint8_t> small;
            small.reserve(kInitialBuffer);
            buf_.swap(small);
        }
    }
}

// Until `consume_frame` is called, a repeated call returns the same body. An empty body is valid
// and needs just the 4 length bytes.
asio::awaitable<rt::Result<std::span<const std::uint8_t>, NetError>> FramedReceiver::next_body(
    ReadFailureText style) {
    for (;;) {
        if (buffered() >= 4) {
            const std::size_t len = frame_length_word(buf_.data() + start_);
            // Checked before waiting for the body, so an excessive length does not make the buffer
            // grow.
            if (len > MAX_FRAME_LEN) co_return rt::err(NetError::frame(FrameError::too_large(len)));
            if (buffered() >= 4 + len) {
                pending_len_ = len;
                co_return std::span<const std::uint8_t>(buf_.data() + start_ + 4, len);
            }
        }
        compact();
        const std::size_t had = buf_.size();
        buf_.resize(had + kReadChunk);
        // A cancelled read consumes nothing; the scratch space must go too.
        struct Shrink {
            std::vector<std::uint8_t>& b;
            std::size_t keep;
            ~Shrink() {
                if (b.size() > keep) b.resize(keep);
            }
        } shrink{buf_, had};
        // With 3 bytes held and 5 read, `keep` becomes 8 and `shrink` cuts the buffer from 8195 to
        // 8 at the end of the round, before the length is looked at again. On an error `keep`
        // stays at 3.
        auto n = co_await recv_->read_some(std::span<std::uint8_t>(buf_.data() + had, kReadChunk));
        if (!n.ok()) co_return rt::err(NetError::stream(read_failure_text(n.error(), style)));
        // Zero bytes mean the end of the stream, reported the same way when part of a frame is
        // still buffered.
        if (*n == 0) co_return rt::err(NetError::stream_closed());
        shrink.keep = had + *n;
    }
}

FramedStream::FramedStream(std::unique_ptr<SendStream> send, std::unique_ptr<RecvStream> recv)
    : send_(std::move(send)), receiver_(std::move(recv)) {}

// Bytes the receiver has already buffered move along with it, so no started frame is lost.
std::pair<std::unique_ptr<SendStream>, FramedReceiver> FramedStream::split() && {
    return {std::move(send_), std::move(receiver_)};
}

// The bytes 2C 01 00 00 give 0x2C + 256 = 300. Widening before the shift keeps a high top byte out
// of the sign bit of an `int`.
std::uint32_t frame_length_word(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

rt::Result<std::vector<std::uint8_t>, NetError> encode_frame(const google::protobuf::Message& message) {
    // Also caches the sizes that `SerializeWithCachedSizesToArray` relies on, so the message must
    // not change in between.
    const std::size_t len = message.ByteSizeLong();
    if (len > MAX_FRAME_LEN) return rt::err(NetError::frame(FrameError::too_large(len)));
    std::vector<std::uint8_t> frame(4 + len);
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(len >> (8 * i));
    message.SerializeWithCachedSizesToArray(frame.data() + 4);
    return frame;
}

asio::awaitable<rt::Result<void, NetError>> write_message(SendStream& send,
                                                          const google::protobuf::Message& message) {
    auto frame = encode_frame(message);
    if (!frame) co_return rt::err(std::move(frame).error());
    auto r = co_await send.write_all(rt::SharedBytes(std::move(frame).value()));
    if (!r.ok()) co_return rt::err(NetError::stream(r.error().write_description()));
    co_return rt::ok<NetError>();
}

// Not a coroutine itself: it passes on the awaitable, which holds references, so stream and
// message must live until it has been awaited.
asio::awaitable<rt::Result<void, NetError>> write_rendezvous_message(
    FramedStream& stream, const protocol::RendezvousMessage& message) {
    return write_message(stream.send_half(), message);
}

asio::awaitable<rt::Result<protocol::RendezvousMessage, NetError>> read_rendezvous_message(
    FramedStream& stream) {
    return read_message<protocol::RendezvousMessage>(stream.receiver(), ReadFailureText::Description);
}

asio::awaitable<rt::Result<void, NetError>> write_control_message(SendStream& send,
                                                                  const protocol::ControlMessage& message) {
    return write_message(send, message);
}

asio::awaitable<rt::Result<protocol::ControlMessage, NetError>> read_control_message(
    FramedReceiver& receiver) {
    return read_message<protocol::ControlMessage>(receiver, ReadFailureText::DescriptionAndStructured);
}

asio::awaitable<rt::Result<void, NetError>> write_control_message(FramedStream& stream,
                                                                  const protocol::ControlMessage& message) {
    return write_message(stream.send_half(), message);
}

asio::awaitable<rt::Result<protocol::ControlMessage, NetError>> read_control_message(FramedStream& stream) {
    return read_control_message(stream.receiver());
}

}  // namespace kestavon::net
