#pragma once
// Work that a coroutine has running on another thread (a job on the blocking
// pool, an encode on a session's own thread), counted per io_context.
//
// Only a virtual-time runner cares (testsupport::VirtualTime): it installs
// this service in its context and never moves its clock while any such work
// is pending, so a job that takes real time is not overtaken by virtual
// time. In any other context begin() finds no service and the token costs
// nothing. (asio's own count of outstanding work cannot tell this apart:
// every spawned coroutine counts as work for as long as it lives.)
//
// Hold the token from before the work is handed to the other thread until
// after its completion has been posted back: the runner then sees either the
// pending work or the posted completion, never a gap between them.

#include <asio/any_io_executor.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>

#include <atomic>
#include <cstddef>
#include <memory>

namespace kestavon::rt {

class OffThreadWork final : public asio::execution_context::service {
public:
    using key_type = OffThreadWork;
    static inline asio::execution_context::id id;

    explicit OffThreadWork(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), pending_(std::make_shared<std::atomic<std::size_t>>(0)) {}

    std::size_t pending() const { return pending_->load(); }

    // Movable; counts one piece of work while it lives. Safe to release on
    // any thread, also after the context has gone.
    class Token {
    public:
        Token() = default;
        explicit Token(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {
            if (count_) ++*count_;
        }
        Token(Token&& o) noexcept = default;
        Token& operator=(Token&& o) noexcept {
            release();
            count_ = std::move(o.count_);
            return *this;
        }
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token() { release(); }

    private:
        void release() {
            if (count_) --*count_;
            count_.reset();
        }
        std::shared_ptr<std::atomic<std::size_t>> count_;
    };

    // Counts work for the context `ex` belongs to, when it keeps count.
    static Token begin(const asio::any_io_executor& ex) {
        asio::execution_context& ctx = asio::query(ex, asio::execution::context);
        if (!asio::has_service<OffThreadWork>(ctx)) return Token();
        return Token(asio::use_service<OffThreadWork>(ctx).pending_);
    }

private:
    void shutdown() override {}
    std::shared_ptr<std::atomic<std::size_t>> pending_;
};

}  // namespace kestavon::rt
