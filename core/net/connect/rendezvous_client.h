#pragma once
// The device's client of the rendezvous server: one QUIC connection, dialled
// from the device's main endpoint with the server's key pinned, cached and
// shared by every exchange, redialled once it has closed. Each exchange opens
// a stream of its own:
//
//   register_device     RegisterDevice -> Registered
//   announce            Announce -> AnnounceAck, then the PeerOffers the server
//                       pushes on the same stream for as long as it stays open
//   request_connection  ConnectRequest -> PeerOffer
//
// Dialling from the main endpoint lets the server observe the very address
// and port the device later punches from. A server configured by host name is
// resolved at every dial (see rendezvous_address.h).
//
// The host name is looked up outside the client's lock, so a lookup that
// hangs holds up no other caller, and for at most timings.rendezvous_exchange
// (the system resolver cannot be interrupted: its late answer is dropped).
// Every exchange, the dial of a new connection included, is bounded by
// timings.rendezvous_exchange: a server that is down must be reported as such
// in that time, not after the transport's longer handshake limit, and one
// that keeps the connection alive but never answers would otherwise hold the
// caller for good. A server that gave no answer at all is Unreachable
// (RENDEZVOUS_SERVER), one that was reached but did not reply a Timeout
// (RENDEZVOUS_SILENT). Only the offers pushed after an acknowledgement are
// awaited without limit. The client validates nothing beyond the reply's
// kind; it neither logs nor retries and makes at most one dial per call.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "identity/public_key.h"
#include "net/base/net_error.h"
#include "net/connect/peer_connection.h"
#include "net/connect/rendezvous_address.h"
#include "net/quic/endpoint.h"
#include "protocol/messages.h"
#include "runtime/async_mutex.h"
#include "runtime/channel.h"
#include "runtime/result.h"
#include "net/base/timings.h"

namespace kestavon::net {

// How an announcement ended.
struct AnnounceOutcome {
    enum class Kind {
        Failed,   // not acknowledged: the connection, the stream, the write or the first reply failed
        Lost,     // acknowledged (ack), then reading the announce stream failed (error)
        Stopped,  // acknowledged, then the caller's offer queue was closed
    };
    Kind kind;
    std::optional<protocol::AnnounceAck> ack;  // Lost
    std::optional<NetError> error;             // Failed, Lost

    static AnnounceOutcome failed(NetError e) { return {Kind::Failed, std::nullopt, std::move(e)}; }
    static AnnounceOutcome lost(protocol::AnnounceAck a, NetError e) {
        return {Kind::Lost, std::move(a), std::move(e)};
    }
    static AnnounceOutcome stopped() { return {Kind::Stopped, std::nullopt, std::nullopt}; }
};

// Called with the accepted acknowledgement; announce reads no offer before it
// has returned.
using AnnounceAckHandler = std::function<asio::awaitable<void>(const protocol::AnnounceAck&)>;

// What Unreachable names when no dial to the server got an answer:
// "Rendezvous-Server nicht erreichbar".
inline constexpr const char* RENDEZVOUS_SERVER = "Rendezvous-Server";
// The text of a reply that did not come in time.
inline constexpr const char* RENDEZVOUS_SILENT = "Rendezvous-Server antwortet nicht";
// The text of a lookup of the server's host name that did not end in time.
inline constexpr const char* RENDEZVOUS_LOOKUP_SILENT = "Namensauflösung der Rendezvous-Adresse";

// How the client finds the server's address: resolve_rendezvous_address,
// or a stand-in of a test.
using RendezvousResolver =
    std::function<asio::awaitable<rt::Result<asio::ip::udp::endpoint, NetError>>(RendezvousAddress)>;

class RendezvousClient {
public:
    // No traffic (and no name lookup) until the first exchange.
    RendezvousClient(RendezvousAddress server, std::shared_ptr<DeviceEndpoint> endpoint,
                     identity::PublicKey server_key, Timings timings,
                     RendezvousResolver resolver = resolve_rendezvous_address);
    RendezvousClient(const RendezvousClient&) = delete;
    RendezvousClient& operator=(const RendezvousClient&) = delete;

    // The cached connection while the transport reports no close for it, else
    // a new dial to the address resolved now (the resolver's or the dial's
    // error returned, the cache left as it was; a lookup past the limit is a
    // Timeout with RENDEZVOUS_LOOKUP_SILENT, a dial that got no answer
    // Unreachable). The lock is held across the dial only, so concurrent
    // callers share one dial; the lookup runs before, without it. Bounded by
    // the lookup's limit and the transport's handshake limit only: the
    // exchanges below bound it by their own.
    asio::awaitable<rt::Result<PeerConnection, NetError>> rendezvous_connection();

    // `register` is taken by the language. Registered (also one whose error
    // has code 0); Rendezvous errors for the server's Error, an error inside
    // Registered, or "unerwartete Antwort auf Registrierung".
    asio::awaitable<rt::Result<protocol::Registered, NetError>> register_device(std::string name,
                                                                                std::int32_t os,
                                                                                std::string core_version);

    // Sends `announce` as it stands and keeps the stream open; after the
    // acknowledgement and `on_ack`, every PeerOffer pushed goes into `offers`
    // (waiting while it is full); other messages are skipped.
    asio::awaitable<AnnounceOutcome> announce(protocol::Announce announce,
                                              rt::Sender<protocol::PeerOffer> offers,
                                              AnnounceAckHandler on_ack);

    // A ConnectRequest with 16 fresh random bytes as nonce. The PeerOffer;
    // Rendezvous errors for the server's Error or "unerwartete Antwort auf
    // Verbindungsanfrage".
    asio::awaitable<rt::Result<protocol::PeerOffer, NetError>> request_connection(std::uint64_t target);

    const RendezvousAddress& server() const { return server_; }

private:
    struct Reply {
        FramedStream stream;
        protocol::RendezvousMessage message;
    };
    // Opens a stream on the shared connection (dialling it when needed),
    // writes `request` (finishing the sending side when `finish`) and reads
    // the first reply, all within the exchange limit; the name lookup runs
    // before, within its own.
    asio::awaitable<rt::Result<Reply, NetError>> exchange(protocol::RendezvousMessage request, bool finish);
    // The cached connection while the transport reports no close for it.
    asio::awaitable<std::optional<PeerConnection>> cached_connection();
    // The same without waiting: none while another caller dials (an
    // exchange then waits for that dial within its own limit, not before).
    std::optional<PeerConnection> cached_connection_now();
    // The cached connection, else a dial to `server` under the lock, the new
    // connection cached.
    asio::awaitable<rt::Result<PeerConnection, NetError>> connection_to(asio::ip::udp::endpoint server);
    // The server's address, looked up within the limit.
    asio::awaitable<rt::Result<asio::ip::udp::endpoint, NetError>> resolve_server();

    const RendezvousAddress server_;
    const std::shared_ptr<DeviceEndpoint> endpoint_;
    const identity::PublicKey server_key_;
    const Timings timings_;
    const RendezvousResolver resolver_;
    rt::Locked<std::optional<PeerConnection>> cached_;
};

}  // namespace kestavon::net
