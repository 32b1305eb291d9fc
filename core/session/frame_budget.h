#pragma once
// The bytes the frame readers of one controller session hold together. A
// reader joins when it starts, asks for room before each read and counts
// what it read; it leaves when its frame is done (handed on or dropped),
// giving it all back. A reader that finds no room waits: the bytes it has
// not read stay in the transport, whose receive window bounds them in turn.
//
// The oldest reader may always read, so a full budget never stops every
// frame at once: frames complete in the order their readers started while
// the budget is full. The readers hold at most the limit, plus the oldest's
// whole frame, plus one read per reader (readers let in together may each
// add one read beyond the limit).

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>

#include "runtime/detail/wait_list.h"

namespace kestavon::session {

class FrameBudget {
public:
    using Ticket = std::uint64_t;

    explicit FrameBudget(std::size_t limit);

    // A new reader's place in line.
    Ticket join();
    // The reader is done; `bytes` (what it added) go back, and the waiting
    // readers look again.
    void leave(Ticket ticket, std::size_t bytes);
    // Until the readers hold less than the limit, or `ticket` is the oldest
    // reader. Throws operation_aborted when cancelled (a reader's time limit).
    asio::awaitable<void> room(Ticket ticket);
    void add(std::size_t bytes);

    std::size_t held() const;
    // The most the readers held at once.
    std::size_t peak() const;

private:
    struct State final : rt::detail::GuardedWaitOwner {
        explicit State(std::size_t l) : limit(l) {}
        const std::size_t limit;
        std::size_t held = 0;
        std::size_t peak = 0;
        Ticket next = 0;
        std::set<Ticket> readers;
    };
    std::shared_ptr<State> s_;
};

}  // namespace kestavon::session
