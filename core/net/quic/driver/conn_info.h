#pragma once
// What a connection's handle reads without waiting (why it ended, the
// peer's address, certificates and ALPN, the readings): a copy the driver
// brings up to date on its strand at every event and write pass that
// concerns the connection, read from any thread.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/base/net_error.h"
#include "net/quic/engine/address.h"
#include "net/quic/engine/event.h"
#include "net/quic/engine/readings.h"

namespace kestavon::net::quic {

class ConnInfo {
public:
    ConnInfo(ConnId id, Address remote) : id_(id), remote_(remote) {}
    ConnInfo(const ConnInfo&) = delete;
    ConnInfo& operator=(const ConnInfo&) = delete;

    ConnId id() const { return id_; }
    std::optional<ConnectionError> error() const {
        std::lock_guard lk(m_);
        return error_;
    }
    Address remote() const {
        std::lock_guard lk(m_);
        return remote_;
    }
    ConnectionReadings readings() const {
        std::lock_guard lk(m_);
        return readings_;
    }
    std::vector<std::vector<std::uint8_t>> peer_certificates() const {
        std::lock_guard lk(m_);
        return certificates_;
    }
    std::string alpn() const {
        std::lock_guard lk(m_);
        return alpn_;
    }

    // --- the driver's side ---
    void update(const Address& remote, const ConnectionReadings& r) {
        std::lock_guard lk(m_);
        remote_ = remote;
        readings_ = r;
    }
    void set_peer(std::vector<std::vector<std::uint8_t>> certificates, std::string alpn) {
        std::lock_guard lk(m_);
        certificates_ = std::move(certificates);
        alpn_ = std::move(alpn);
    }
    void set_error(const ConnectionError& e) {
        std::lock_guard lk(m_);
        error_ = e;
    }
    // The application closed it: the engine will report it ended so, unless
    // it had ended already.
    void closed_locally() {
        std::lock_guard lk(m_);
        if (!error_) error_ = ConnectionError{ConnectionError::Kind::LocallyClosed, 0, ""};
    }

private:
    const ConnId id_;
    mutable std::mutex m_;
    std::optional<ConnectionError> error_;
    Address remote_;
    ConnectionReadings readings_;
    std::vector<std::vector<std::uint8_t>> certificates_;
    std::string alpn_;
};

}  // namespace kestavon::net::quic
