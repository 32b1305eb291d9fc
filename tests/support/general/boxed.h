#pragma once
// For driving coroutines from plain test and benchmark code: asio's
// use_future wants a default-constructible result, and results (Result<T, E>,
// connections) often are not; the box is.

#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

namespace kestavon::testsupport {

template <class T>
asio::awaitable<std::optional<T>> boxed(asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

}  // namespace kestavon::testsupport
