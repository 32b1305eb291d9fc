#pragma once
// The waits suspended on an endpoint (accept, handshake, stream reads and
// writes) are pending operations of its io_context as far as the waiting
// coroutines can tell, but asio does not know them: a shutting-down io_context
// destroys its own pending operations and would leave ours. Such a coroutine
// usually holds the endpoint it waits on, so the endpoint would outlive the
// runtime for good with its socket, its connections and their TLS state, its
// secrets never wiped and its peers never told. One hub per io_context lists
// the endpoints started on it; the io_context's shutdown destroys their
// suspended waits the way asio destroys its own operations.

#include <asio/any_io_executor.hpp>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kestavon::net::quic {

class EndpointCore;

class ShutdownHub {
public:
    static std::shared_ptr<ShutdownHub> of(const asio::any_io_executor& ex);

    void add(EndpointCore* core, std::weak_ptr<EndpointCore> weak) {
        std::lock_guard lk(mu_);
        cores_.insert_or_assign(core, std::move(weak));
    }
    void remove(EndpointCore* core) {
        std::lock_guard lk(mu_);
        cores_.erase(core);
    }
    // No thread runs the io_context any more.
    void shutdown();

private:
    std::mutex mu_;
    std::unordered_map<EndpointCore*, std::weak_ptr<EndpointCore>> cores_;
};

}  // namespace kestavon::net::quic
