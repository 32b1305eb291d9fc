#pragma once
// The core's own long-running tasks that nothing else ends (the rendezvous
// loop, offer responders): kept here so shutdown can abort them. Finished
// ones are let go whenever a new one is added.

#include <mutex>
#include <utility>
#include <vector>

#include "runtime/task.h"

namespace kestavon::core {

class TaskList {
public:
    void keep(rt::TaskHandle<void> task) {
        std::lock_guard lock(mutex_);
        std::erase_if(tasks_, [](const rt::TaskHandle<void>& t) { return t.is_finished(); });
        if (stopped_) {
            task.abort();
            return;
        }
        tasks_.push_back(std::move(task));
    }

    // Aborts every task kept and every one added from now on.
    void abort_all() {
        std::vector<rt::TaskHandle<void>> tasks;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            tasks.swap(tasks_);
        }
        for (auto& t : tasks) t.abort();
    }

    // Kept and not yet let go (finished ones included until the next keep).
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }

private:
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::vector<rt::TaskHandle<void>> tasks_;
};

}  // namespace kestavon::core
