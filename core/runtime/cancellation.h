#pragma once
// asio reports a cancelled operation as a system_error carrying
// operation_aborted; races and time limits tell that apart from a failure.

#include <asio/error.hpp>

#include <exception>
#include <system_error>

namespace kestavon::rt {

// True when `e` holds the error of a cancelled operation.
inline bool is_operation_aborted(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace kestavon::rt
