#pragma once
// The executor a session starts its tasks on. A coroutine's own executor is
// its task's strand; tasks spawned on it would all be serialised on that one
// strand, so they get the strand's underlying executor instead.

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

namespace kestavon::session {

inline asio::any_io_executor task_executor(const asio::any_io_executor& ex) {
    if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
        return strand->get_inner_executor();
    return ex;
}

}  // namespace kestavon::session
