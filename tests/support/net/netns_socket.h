#pragma once
// A UDP socket that lives in another network namespace: the calling thread
// enters the namespace for the socket's creation and returns at once, and the
// socket stays in the namespace it was made in whichever thread uses it
// later. One process can so run two devices on two ends of a path shaped with
// tc and nftables. Needs root.
//
// Include as "support/net/netns_socket.h".

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include <string>

namespace kestavon::testsupport {

// Throws std::runtime_error when the namespace cannot be entered or the
// address cannot be bound.
asio::ip::udp::socket udp_socket_in(const std::string& netns, const asio::any_io_executor& ex,
                                    const asio::ip::udp::endpoint& bind_to);

}  // namespace kestavon::testsupport
