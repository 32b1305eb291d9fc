/*
 * Carries bytes from a sending half to a receiving half through one shared buffer guarded by a
 * mutex. A write or a push appends to the buffer and wakes parked readers; a read parks until
 * there are bytes, an end or a failure, then takes bytes from the front. Both halves share
 * ownership of the pipe, so it stays alive while either exists. The steering calls change the same
 * state under the same lock, and two crossed pipes make a bidirectional pair.
 */
#include "support/net/memory_stream.h"

#include <algorithm>

namespace kestavon::testsupport {

using namespace kestavon::net;

class MemoryRecv final : public RecvStream {
public:
    explicit MemoryRecv(std::shared_ptr<MemoryPipe> p) : p_(std::move(p)) {}

    asio::awaitable<rt::Result<std::size_t, StreamFailure>> read_some(std::span<std::uint8_t> buf) override {
        auto& p = *p_;
        auto readable = [&p] { return !p.data_.empty() || p.finished_ || p.read_failure_.has_value(); };
        std::unique_lock lock(p.m_);
        while (!readable()) {
            // The lock is dropped before suspending: the coroutine may resume on another thread,
            // and a std::mutex must be unlocked by the thread that locked it. The loop checks
            // again because another reader may have taken the bytes meanwhile.
            lock.unlock();
            co_await rt::detail::park(p_, p.m_, p.waiters_, 0, nullptr, readable);
            lock.lock();
        }
        ++p.reads_;
        // With 3 bytes buffered, a failure set with after_data false is returned at once and the
        // bytes stay in unread(); with true, reads drain them first.
        if (p.read_failure_ && (!p.read_failure_after_data_ || p.data_.empty()))
            co_return rt::err(*p.read_failure_);
        if (p.data_.empty()) co_return std::size_t{0};
        std::size_t n = std::min(buf.size(), p.data_.size());
        if (!p.limits_.empty()) {
            // reads_ already counts this read, hence the minus one. Limits {3, 1} over 6 buffered
            // bytes give reads of 3, 1, 1 and 1 into a large enough buffer.
            const std::size_t i = std::min(p.reads_ - 1, p.limits_.size() - 1);
            n = std::min(n, p.limits_[i]);
        }
        std::copy_n(p.data_.begin(), n, buf.begin());
        p.data_.erase(p.data_.begin(), p.data_.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
    }

private:
    std::shared_ptr<MemoryPipe> p_;
};

class MemorySend final : public SendStream {
public:
    explicit MemorySend(std::shared_ptr<MemoryPipe> p) : p_(std::move(p)) {}

    asio::awaitable<rt::Result<void, StreamFailure>> write_all(rt::SharedBytes data) override {
        {
            std::lock_guard lock(p_->m_);
            // Recorded before the checks, so writes() and written() include attempts that fail.
            p_->written_.push_back(data);
            if (p_->write_failure_) co_return rt::err(*p_->write_failure_);
            if (p_->finished_) co_return rt::err(StreamFailure{StreamFailure::Kind::ClosedStream, 0, {}});
        }
        // push() locks the same non-recursive mutex, so the block above must have released it.
        p_->push(data.span());
        co_return rt::ok<StreamFailure>();
    }

    rt::Result<void, StreamFailure> finish() override {
        {
            std::lock_guard lock(p_->m_);
            if (p_->finish_failure_) return rt::err(*p_->finish_failure_);
        }
        p_->finish();
        return {};
    }

private:
    std::shared_ptr<MemoryPipe> p_;
};

std::shared_ptr<MemoryPipe> MemoryPipe::create() {
    return std::shared_ptr<MemoryPipe>(new MemoryPipe());
}

std::unique_ptr<SendStream> MemoryPipe::send_half() {
    return std::make_unique<MemorySend>(shared_from_this());
}
std::unique_ptr<RecvStream> MemoryPipe::recv_half() {
    return std::make_unique<MemoryRecv>(shared_from_this());
}

void MemoryPipe::push(std::span<const std::uint8_t> bytes) {
    // Declared before the lock and so destroyed after the mutex is released; finish() and
    // fail_reads() keep the same order.
    rt::detail::Wakeups woken;
    std::lock_guard lock(m_);
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    woken.add_all(waiters_);
}

void MemoryPipe::finish() {
    rt::detail::Wakeups woken;
    std::lock_guard lock(m_);
    finished_ = true;
    woken.add_all(waiters_);
}

void MemoryPipe::fail_reads(StreamFailure f, bool after_data) {
    rt::detail::Wakeups woken;
    std::lock_guard lock(m_);
    read_failure_ = std::move(f);
    read_failure_after_data_ = after_data;
    woken.add_all(waiters_);
}

void MemoryPipe::fail_writes(StreamFailure f) {
    std::lock_guard lock(m_);
    write_failure_ = std::move(f);
}

void MemoryPipe::fail_finish(StreamFailure f) {
    std::lock_guard lock(m_);
    finish_failure_ = std::move(f);
}

void MemoryPipe::limit_reads(std::vector<std::size_t> sizes) {
    std::lock_guard lock(m_);
    limits_ = std::move(sizes);
    reads_ = 0;
}

std::size_t MemoryPipe::reads() const {
    std::lock_guard lock(m_);
    return reads_;
}
std::size_t MemoryPipe::writes() const {
    std::lock_guard lock(m_);
    return written_.size();
}
std::vector<rt::SharedBytes> MemoryPipe::written() const {
    std::lock_guard lock(m_);
    return written_;
}
std::vector<std::uint8_t> MemoryPipe::unread() const {
    std::lock_guard lock(m_);
    return {data_.begin(), data_.end()};
}
bool MemoryPipe::finished() const {
    std::lock_guard lock(m_);
    return finished_;
}

void MemoryPipe::cancel_waiter(std::uint64_t id) {
    std::unique_lock lock(m_);
    // The entry leaves the list under the lock but is completed outside it, so whatever the
    // completion runs can lock the pipe again.
    auto e = waiters_.remove(id);
    lock.unlock();
    if (e.op) e.op->complete(asio::error::operation_aborted);
}

MemoryStreamPair memory_stream_pair() {
    auto ab = MemoryPipe::create();
    auto ba = MemoryPipe::create();
    FramedStream a(ab->send_half(), ba->recv_half());
    FramedStream b(ba->send_half(), ab->recv_half());
    return MemoryStreamPair{ab, ba, std::move(a), std::move(b)};
}

}  // namespace kestavon::testsupport
