#pragma once
// The handle to one core state: what the program and the sessions ask of a
// running core. Cheap to copy; every copy keeps the state alive, also after a
// newer core has replaced it in the program. The state itself (CoreInner,
// service/core_state.h) belongs to the core service.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/device_key.h"
#include "identity/key_store.h"
#include "identity/public_key.h"
#include "identity/secret_bytes.h"
#include "net/base/socket_addr.h"
#include "net/discovery/lan_directory.h"
#include "protocol/messages.h"
#include "runtime/result.h"
#include "service/core_event.h"
#include "service/frame_receiver.h"
#include "service/rendezvous_standing.h"
#include "service/session_summary.h"
#include "service/ui_error.h"
#include "session/access_request.h"
#include "session/call_signal.h"
#include "session/session_command.h"
#include "session/session_context.h"
#include "session/session_stop.h"

namespace kestavon::core {

class CoreInner;

// The snapshot the LAN announcement is built from.
struct AnnounceInfo {
    std::optional<std::uint64_t> device_id;
    std::string name;
    identity::PublicKey public_key{};
    std::int32_t os = 0;
    // The endpoint's local UDP port; 0 when it cannot be read.
    std::uint16_t port = 0;
};

// What the core shows of itself at one moment.
struct CoreStatus {
    std::optional<std::uint64_t> device_id;
    // Of the device key, as identity::fingerprint_text writes it.
    std::string fingerprint;
    asio::ip::udp::endpoint local_addr;
    // The configured rendezvous server as written; none on the LAN only.
    std::optional<std::string> rendezvous;
    // The last server-reflexive address the rendezvous server reported.
    std::optional<std::string> reflexive_addr;
    // How the device stands with that server; none on the LAN only.
    std::optional<RendezvousStanding> rendezvous_standing;
    bool has_access_password = false;
    // The name the core announces and tells peers (the key store's, once
    // stored), which can differ from the label the settings give.
    std::string device_name;
};

class Core {
public:
    explicit Core(std::shared_ptr<CoreInner> inner) : inner_(std::move(inner)) {}

    // False for the empty handle of a program whose core is not running.
    explicit operator bool() const { return inner_ != nullptr; }

    // The core service's own way to its state (needs service/core_state.h).
    CoreInner& inner() const { return *inner_; }
    CoreInner* operator->() const { return inner_.get(); }
    const std::shared_ptr<CoreInner>& shared() const { return inner_; }

    // The device ID, none before the first registration.
    asio::awaitable<std::optional<std::uint64_t>> device_id() const;
    asio::awaitable<AnnounceInfo> announce_info() const;
    asio::awaitable<CoreStatus> status() const;
    // The devices seen on the LAN, sorted by name byte by byte; equal names
    // keep the table's order. None when LAN discovery could not start.
    std::vector<net::LanDevice> lan_devices() const;
    // The Ed25519 signature (pure, RFC 8032) of `message` by the device key,
    // made under the identity read lock.
    asio::awaitable<identity::Signature> sign_with_device_key(std::vector<std::uint8_t> message) const;
    // Sessions registered from now on ask `handler`; those registered before
    // keep the one they took.
    asio::awaitable<void> set_access_handler(std::shared_ptr<session::AccessHandler> handler) const;

    // The key store the core was started with, where the access password is
    // kept across starts.
    const std::shared_ptr<identity::KeyStore>& key_store() const;
    // Sessions registered from now on check `password` (none: no password);
    // the one replaced is wiped. Stores nothing.
    asio::awaitable<void> set_access_password(std::optional<identity::SecretBytes> password) const;

    // What an incoming session is given when it is registered: a copy of the
    // access password, the access handler now installed, the backend, the
    // lockout table and the core's record of peer keys.
    asio::awaitable<session::SessionContext> incoming_session_context(
        std::optional<protocol::DeviceInfo> vouched_peer, session::SessionStop stop) const;

    // A receiver of the events sent from now on; nothing earlier is replayed.
    CoreEventReceiver subscribe() const;
    // The first call gets a receiver of every event since the start (within
    // the broadcast's capacity); later calls are subscribe().
    CoreEventReceiver subscribe_from_start() const;

    // --- the session registry (see session_registry.h) ---
    asio::awaitable<std::vector<SessionSummary>> list_sessions() const;
    asio::awaitable<rt::Result<void, UiError>> send_session_command(std::uint64_t id,
                                                                    session::SessionCommand command) const;
    asio::awaitable<rt::Result<void, UiError>> send_call_signal(std::uint64_t id,
                                                                session::CallSignal signal) const;
    asio::awaitable<rt::Result<FrameReceiver, UiError>> take_frames(std::uint64_t id) const;
    asio::awaitable<void> disconnect_session(std::uint64_t id) const;
    asio::awaitable<std::optional<SessionSummary>> session_summary(std::uint64_t id) const;
    asio::awaitable<std::vector<protocol::MonitorInfo>> session_monitors(std::uint64_t id) const;
    asio::awaitable<std::optional<protocol::Permissions>> session_permissions(std::uint64_t id) const;

private:
    std::shared_ptr<CoreInner> inner_;
};

// Every IPv4 address before every IPv6 one; stable within each family.
using net::sort_ipv4_first;

}  // namespace kestavon::core
