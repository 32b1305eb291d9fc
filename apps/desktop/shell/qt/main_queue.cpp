/*
 * Lets any thread queue work that the main thread runs in order, a turn at a time. Pushes append
 * to one list under the mutex, and events are also indexed by weight so that the oldest can be
 * dropped when their bytes exceed the limit. The scheduled_ flag links both sides: a push that
 * sets it asks its caller for a turn, and run_turn clears it only on finding the queue empty.
 */
#include "shell/qt/main_queue.h"

#include "runtime/logging.h"

namespace kestavon::desktop::qt {

MainQueue::MainQueue(MainQueueLimits limits) : limits_(limits) {}

// Only the step from false to true asks for a turn, so at most one is outstanding. Work pushed
// during a turn is covered by that turn's own result.
bool MainQueue::schedule_locked() {
    if (scheduled_) return false;
    scheduled_ = true;
    return true;
}

bool MainQueue::push_task(MainTask work) {
    std::lock_guard lock(m_);
    items_.push_back(Item{std::move(work), 0, false, EventWeight::Kept, {}});
    ++counts_.waiting;
    return schedule_locked();
}

bool MainQueue::push_event(MainTask deliver, std::size_t bytes, EventWeight weight, std::string key) {
    std::lock_guard lock(m_);
    if (weight == EventWeight::Latest) {
        if (auto it = latest_by_key_.find(key); it != latest_by_key_.end()) {
            Item& waiting = *it->second;
            // The old size goes out as the new one comes in: with 1000 bytes waiting, replacing
            // 200 by 300 leaves 1100.
            counts_.event_bytes = counts_.event_bytes - waiting.bytes + bytes;
            waiting.run = std::move(deliver);
            waiting.bytes = bytes;
            ++counts_.replaced;
            make_room_locked();
            return schedule_locked();
        }
    }
    items_.push_back(Item{std::move(deliver), bytes, true, weight, key});
    const auto it = std::prev(items_.end());
    ++counts_.waiting;
    counts_.event_bytes += bytes;
    if (weight == EventWeight::Latest) {
        latest_.push_back(it);
        latest_by_key_.emplace(std::move(key), it);
    } else if (weight == EventWeight::Lossy) {
        lossy_.push_back(it);
    }
    // The new event counts too: a Lossy one larger than the whole limit is itself dropped, while
    // Kept events can leave the total above it.
    make_room_locked();
    return schedule_locked();
}

void MainQueue::drop_oldest_locked(std::deque<Items::iterator>& order) {
    const auto it = order.front();
    order.pop_front();
    // The key lives in the item, so the map entry must go before the item does.
    if (it->weight == EventWeight::Latest) latest_by_key_.erase(it->key);
    counts_.event_bytes -= it->bytes;
    --counts_.waiting;
    items_.erase(it);
}

void MainQueue::make_room_locked() {
    auto log = [](const char* what) {
        rt::logger("kestavon_desktop_qt")
            ->warn("Die Fenster kommen mit den Ereignissen nicht nach, {} verworfen", what);
    };
    while (counts_.event_bytes > limits_.event_bytes && !latest_.empty()) {
        drop_oldest_locked(latest_);
        ++counts_.dropped_latest;
        if (!std::exchange(told_latest_, true)) log("ältere Statistiken");
    }
    while (counts_.event_bytes > limits_.event_bytes && !lossy_.empty()) {
        drop_oldest_locked(lossy_);
        ++counts_.dropped_lossy;
        if (!std::exchange(told_lossy_, true)) log("Anrufsignale");
    }
}

bool MainQueue::run_turn() {
    for (std::size_t n = 0; n < limits_.items_per_turn; ++n) {
        MainTask run;
        {
            std::lock_guard lock(m_);
            if (items_.empty()) break;
            Item& front = items_.front();
            // The waiting lists keep the queue's order: the front's entry is theirs.
            if (front.event && front.weight == EventWeight::Latest) {
                latest_.pop_front();
                latest_by_key_.erase(front.key);
            } else if (front.event && front.weight == EventWeight::Lossy) {
                lossy_.pop_front();
            }
            if (front.event) counts_.event_bytes -= front.bytes;
            --counts_.waiting;
            run = std::move(front.run);
            items_.pop_front();
        }
        // Runs without the lock, so the work may push more items itself.
        run();
    }
    std::lock_guard lock(m_);
    if (items_.empty()) {
        scheduled_ = false;
        return false;
    }
    return true;
}

MainQueue::Counts MainQueue::counts() const {
    std::lock_guard lock(m_);
    return counts_;
}

}  // namespace kestavon::desktop::qt
