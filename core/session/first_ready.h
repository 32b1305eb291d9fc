#pragma once
// Waiting for whichever of several sources has something first, without
// letting one busy source starve the others.
//
// Every branch starts at once, in a rotated order: the branch at `first`
// starts first, the others follow cyclically. Branches that can complete
// without waiting (a queued item, a buffered frame) therefore complete in
// that order, and a caller that draws `first` at random for each pass gives
// every source its turn. When one branch has completed, the others are
// cancelled and awaited; each must lose nothing when cancelled.
//
// Returns what completed, winner first. A cancelled branch that had already
// taken an item in the same moment completes with it rather than failing;
// that item is returned too instead of being dropped. An exception other
// than cancellation is rethrown; when the caller itself is cancelled every
// branch fails and operation_aborted is thrown.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/cancellation.h"

namespace kestavon::session {

// T must be default-constructible and movable.
template <class T, std::size_t N>
using Branches = std::array<std::function<asio::awaitable<T>()>, N>;

namespace detail {

template <class T, std::size_t N, std::size_t... I>
auto launch_rotated(const asio::any_io_executor& ex, Branches<T, N>& branches, std::size_t first,
                    std::index_sequence<I...>) {
    return asio::experimental::make_parallel_group(
               asio::co_spawn(ex, branches[(first + I) % N](), asio::experimental::deferred)...)
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

template <class T, std::size_t N, class Tuple, std::size_t... I>
void split_results(Tuple& results, std::array<std::exception_ptr, N>& failures, std::array<T*, N>& values,
                   std::index_sequence<I...>) {
    ((failures[I] = std::get<1 + 2 * I>(results), values[I] = &std::get<2 + 2 * I>(results)), ...);
}

}  // namespace detail

template <class T, std::size_t N>
asio::awaitable<std::vector<T>> first_ready(Branches<T, N>& branches, std::size_t first) {
    static_assert(N >= 1);
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto results = co_await detail::launch_rotated<T, N>(ex, branches, first % N, std::make_index_sequence<N>{});

    std::array<std::exception_ptr, N> failures;
    std::array<T*, N> values{};
    detail::split_results<T, N>(results, failures, values, std::make_index_sequence<N>{});

    std::vector<T> completed;
    for (std::size_t slot : std::get<0>(results)) {
        if (!failures[slot]) {
            completed.push_back(std::move(*values[slot]));
        } else if (!rt::is_operation_aborted(failures[slot])) {
            std::rethrow_exception(failures[slot]);
        }
    }
    if (completed.empty()) throw std::system_error(asio::error::operation_aborted);
    co_return completed;
}

// A uniformly drawn start for one pass over `n` branches.
std::size_t random_start(std::size_t n);

}  // namespace kestavon::session
