#pragma once
// An in-memory stream for tests of everything that runs on RecvStream and
// SendStream: bytes written to the send half (or pushed by the test) are read
// from the receive half. The test steers it: how many bytes each read may
// return, when the stream ends, which failure a read or write reports.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "net/framing/framed.h"
#include "net/base/stream_io.h"
#include "runtime/detail/wait_list.h"

namespace kestavon::testsupport {

class MemoryPipe final : public rt::detail::WaitOwner, public std::enable_shared_from_this<MemoryPipe> {
public:
    static std::shared_ptr<MemoryPipe> create();

    // The two halves; each may be taken once.
    std::unique_ptr<net::SendStream> send_half();
    std::unique_ptr<net::RecvStream> recv_half();

    // Makes bytes available to the reader as if they had been written.
    void push(std::span<const std::uint8_t> bytes);
    // Ends the stream after what was written so far.
    void finish();
    // Every later read (once the buffered bytes are gone, if `after_data`) or
    // write fails with this.
    void fail_reads(net::StreamFailure f, bool after_data);
    void fail_writes(net::StreamFailure f);
    // Every later finish of the send half fails with this and ends nothing.
    void fail_finish(net::StreamFailure f);
    // Successive reads return at most these many bytes; the last one repeats.
    void limit_reads(std::vector<std::size_t> sizes);

    std::size_t reads() const;                     // read_some calls that returned
    std::size_t writes() const;                    // write_all calls
    std::vector<rt::SharedBytes> written() const;  // what each write_all handed over
    std::vector<std::uint8_t> unread() const;
    bool finished() const;

    void cancel_waiter(std::uint64_t id) override;

private:
    friend class MemoryRecv;
    friend class MemorySend;
    MemoryPipe() = default;

    mutable std::mutex m_;
    std::deque<std::uint8_t> data_;
    bool finished_ = false;
    std::optional<net::StreamFailure> read_failure_;
    bool read_failure_after_data_ = false;
    std::optional<net::StreamFailure> write_failure_;
    std::optional<net::StreamFailure> finish_failure_;
    std::vector<std::size_t> limits_;
    std::size_t reads_ = 0;
    std::vector<rt::SharedBytes> written_;
    rt::detail::WaitList waiters_;
};

// Both directions of a bidirectional stream between two ends.
struct MemoryStreamPair {
    std::shared_ptr<MemoryPipe> a_to_b;
    std::shared_ptr<MemoryPipe> b_to_a;
    net::FramedStream a;
    net::FramedStream b;
};
MemoryStreamPair memory_stream_pair();

}  // namespace kestavon::testsupport
