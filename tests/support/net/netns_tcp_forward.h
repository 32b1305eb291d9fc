#pragma once
// A loopback TCP port of the test's own namespace that leads to the same
// port on the loopback of another network namespace: a test outside drives a
// program whose debugging server only listens inside its namespace. Every
// accepted connection gets a socket made inside the namespace and is relayed
// both ways until either side closes. Needs root.
//
// Include as "support/net/netns_tcp_forward.h".

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace kestavon::testsupport {

class NetnsTcpForward {
public:
    // Listens on 127.0.0.1:`port` here and connects to 127.0.0.1:`port`
    // inside `netns`; none (with the reason) when the port is taken.
    static std::unique_ptr<NetnsTcpForward> start(const std::string& netns, int port, std::string& why_not);
    ~NetnsTcpForward();
    NetnsTcpForward(const NetnsTcpForward&) = delete;
    NetnsTcpForward& operator=(const NetnsTcpForward&) = delete;

private:
    NetnsTcpForward() = default;
    void accept_loop();

    std::string netns_;
    int port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> relays_{0};
    std::thread acceptor_;
};

// A TCP socket made inside `netns` (the calling thread returns to its own
// namespace at once); -1 with errno set on failure.
int tcp_socket_in(const std::string& netns);

}  // namespace kestavon::testsupport
