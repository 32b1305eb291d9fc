#pragma once
// Length-prefixed framing of the message protocols on a bidirectional stream:
// every frame is a 4-byte little-endian body length and one protobuf message.
//
// A FramedStream owns both halves of the stream and a receive buffer. The
// buffer keeps whatever has arrived beyond the frames already returned, so a
// read abandoned while waiting (a time limit, a select over several events)
// loses nothing: the next read continues the same frame. A frame already
// complete in the buffer is returned without touching the stream.
//
// Each FramedStream, FramedReceiver and send half is used by one task at a
// time. Split the control stream before the first message, so that one task
// can wait for the next message while writing on the send half.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "net/base/net_error.h"
#include "net/base/stream_io.h"
#include "protocol/messages.h"
#include "runtime/result.h"

namespace google::protobuf {
class Message;
}

namespace kestavon::net {

// How a read failure of the transport is worded in NetError::Stream.
enum class ReadFailureText {
    Description,               // "Stream von der Gegenstelle abgebrochen (Code 7)"
    DescriptionAndStructured,  // "Stream von der Gegenstelle abgebrochen (Code 7) (Reset(7))"
};

// The receive half of a framed stream together with its receive buffer.
class FramedReceiver {
public:
    explicit FramedReceiver(std::unique_ptr<RecvStream> recv);
    FramedReceiver(FramedReceiver&&) noexcept = default;
    FramedReceiver& operator=(FramedReceiver&&) noexcept = default;

    // Waits until a whole frame is buffered and returns its body, which stays
    // valid until consume() or the next read. Fails with TooLarge as soon as a
    // length word above MAX_FRAME_LEN is seen (the word stays at the head of
    // the buffer), StreamClosed when the peer finished the stream, Stream when
    // a read fails. Throws asio::system_error(operation_aborted) when
    // cancelled; what has arrived stays buffered.
    asio::awaitable<rt::Result<std::span<const std::uint8_t>, NetError>> next_body(ReadFailureText style);
    // Drops the frame returned by next_body from the buffer.
    void consume_frame();

    // Bytes received and not yet returned as frames.
    std::size_t buffered() const { return buf_.size() - start_; }

private:
    void compact();

    std::unique_ptr<RecvStream> recv_;
    std::vector<std::uint8_t> buf_;
    std::size_t start_ = 0;        // bytes before this are consumed
    std::size_t pending_len_ = 0;  // body length of the frame returned last
};

class FramedStream {
public:
    FramedStream(std::unique_ptr<SendStream> send, std::unique_ptr<RecvStream> recv);
    FramedStream(FramedStream&&) noexcept = default;
    FramedStream& operator=(FramedStream&&) noexcept = default;

    SendStream& send_half() { return *send_; }
    FramedReceiver& receiver() { return receiver_; }

    // The plain send half and the receive half with everything buffered.
    std::pair<std::unique_ptr<SendStream>, FramedReceiver> split() &&;

private:
    std::unique_ptr<SendStream> send_;
    FramedReceiver receiver_;
};

// A message as one frame: its length as a 4-byte little-endian word, then
// the body. TooLarge for a body over MAX_FRAME_LEN.
rt::Result<std::vector<std::uint8_t>, NetError> encode_frame(const google::protobuf::Message& message);
// The length word at the start of a frame.
std::uint32_t frame_length_word(const std::uint8_t* p);

// Writes one frame with one write: TooLarge (nothing written) for a body over
// MAX_FRAME_LEN, Stream with the transport's text when the write fails. Never
// finishes the stream.
asio::awaitable<rt::Result<void, NetError>> write_message(SendStream& send,
                                                          const google::protobuf::Message& message);

asio::awaitable<rt::Result<void, NetError>> write_rendezvous_message(
    FramedStream& stream, const protocol::RendezvousMessage& message);
asio::awaitable<rt::Result<protocol::RendezvousMessage, NetError>> read_rendezvous_message(
    FramedStream& stream);

asio::awaitable<rt::Result<void, NetError>> write_control_message(SendStream& send,
                                                                  const protocol::ControlMessage& message);
asio::awaitable<rt::Result<protocol::ControlMessage, NetError>> read_control_message(
    FramedReceiver& receiver);

// The same on a control stream that has not been split.
asio::awaitable<rt::Result<void, NetError>> write_control_message(FramedStream& stream,
                                                                  const protocol::ControlMessage& message);
asio::awaitable<rt::Result<protocol::ControlMessage, NetError>> read_control_message(FramedStream& stream);

}  // namespace kestavon::net
