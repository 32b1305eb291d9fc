/*
 * Starts the threads that run the io_context and ends them again. The work guard keeps idle
 * threads inside run() until stop() releases it, and join() then collects them.
 */
#include "runtime/runtime.h"

namespace kestavon::rt {

Runtime::Runtime(RuntimeOptions options)
    : work_(asio::make_work_guard(io_)), pool_(options.blocking_threads ? options.blocking_threads : 1) {
    // Zero counts as one, so some thread runs the context.
    const unsigned n = options.io_threads ? options.io_threads : 1;
    threads_.reserve(n);
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    stop();
    join();
}

void Runtime::stop() {
    work_.reset();
    io_.stop();
    pool_.stop();
}

void Runtime::join() {
    if (joined_) return;
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    pool_.join();
    joined_ = true;
}

}  // namespace kestavon::rt
