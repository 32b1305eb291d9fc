#pragma once
// The one queue of work for Qt's main thread, in call order: window
// operations, command replies, frame sends and the events for the pages.
// Pure C++; MainThread (main_thread.h) schedules its turns on Qt.
//
// Work is never dropped. Events are bounded by bytes: when those waiting
// would hold more than the limit, the oldest Latest events make room first,
// then the oldest Lossy ones; Kept events (states, closed sessions, access
// requests) always wait their turn. A Latest event whose key is already
// waiting replaces it where it waits (the newest wins, never queued twice).
//
// A turn runs a bounded number of items, so that the window system's own
// events (the user's clicks) come between turns however much waits.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "shell/webview_shell.h"

namespace kestavon::desktop::qt {

// One piece of main-thread work; move-only, run once.
class MainTask {
public:
    MainTask() = default;
    template <class F>
    explicit MainTask(F f) : f_(std::make_unique<Impl<F>>(std::move(f))) {}
    void operator()() {
        if (f_) f_->run();
    }
    explicit operator bool() const { return f_ != nullptr; }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F fn) : f(std::move(fn)) {}
        void run() override { f(); }
        F f;
    };
    std::unique_ptr<Base> f_;
};

struct MainQueueLimits {
    // Bytes of the events waiting for the main thread (name and payload).
    std::size_t event_bytes = 8u << 20;
    // Items one turn runs before it lets the window system in.
    std::size_t items_per_turn = 64;
};

class MainQueue {
public:
    explicit MainQueue(MainQueueLimits limits = {});

    // Both return true when the caller must schedule a turn: nothing was
    // scheduled yet. Any thread.
    bool push_task(MainTask work);
    // `bytes`: what the event holds (name and payload). Replaces a waiting
    // Latest event of the same key, or drops older events to make room.
    bool push_event(MainTask deliver, std::size_t bytes, EventWeight weight, std::string key);

    // One turn, on the main thread: runs up to items_per_turn items in
    // order. True when more wait: schedule the next turn.
    bool run_turn();

    struct Counts {
        std::size_t waiting = 0;      // items
        std::size_t event_bytes = 0;  // of the events among them
        std::uint64_t replaced = 0;   // Latest events replaced by a newer one
        std::uint64_t dropped_latest = 0;
        std::uint64_t dropped_lossy = 0;
    };
    Counts counts() const;

private:
    struct Item {
        MainTask run;
        std::size_t bytes = 0;
        bool event = false;
        EventWeight weight = EventWeight::Kept;
        std::string key;
    };
    using Items = std::list<Item>;

    bool schedule_locked();
    void make_room_locked();
    void drop_oldest_locked(std::deque<Items::iterator>& order);

    const MainQueueLimits limits_;
    mutable std::mutex m_;
    Items items_;
    // The Latest and Lossy events in their order in items_, to drop the oldest.
    std::deque<Items::iterator> latest_;
    std::deque<Items::iterator> lossy_;
    std::map<std::string, Items::iterator> latest_by_key_;
    bool scheduled_ = false;
    Counts counts_;
    bool told_latest_ = false;
    bool told_lossy_ = false;
};

}  // namespace kestavon::desktop::qt
