#pragma once
// The one error of framing and connectivity, with the two errors it carries.
// Each value displays as a fixed German text; nothing here is ever sent to a
// peer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "identity/key_error.h"

namespace kestavon::net {

inline constexpr std::size_t MAX_FRAME_LEN = 1'048'576;

class TlsError {
public:
    enum class Kind { Certificate, Config, Key, PeerCertificate };

    static TlsError certificate(std::string generator_text) { return {Kind::Certificate, std::move(generator_text), {}}; }
    static TlsError config(std::string tls_text) { return {Kind::Config, std::move(tls_text), {}}; }
    static TlsError key(identity::KeyError e) { return {Kind::Key, {}, std::move(e)}; }
    static TlsError peer_certificate() { return {Kind::PeerCertificate, {}, {}}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    const identity::KeyError& key_error() const { return key_; }
    std::string message() const;

private:
    TlsError(Kind k, std::string t, identity::KeyError e) : kind_(k), text_(std::move(t)), key_(std::move(e)) {}
    Kind kind_;
    std::string text_;
    identity::KeyError key_;
};

class FrameError {
public:
    enum class Kind { TooLarge, Invalid };

    static FrameError too_large(std::size_t len) { return {Kind::TooLarge, len, {}}; }
    static FrameError invalid(std::string decode_text) { return {Kind::Invalid, 0, std::move(decode_text)}; }

    Kind kind() const { return kind_; }
    std::size_t length() const { return len_; }            // TooLarge
    const std::string& text() const { return text_; }      // Invalid
    std::string message() const;

private:
    FrameError(Kind k, std::size_t l, std::string t) : kind_(k), len_(l), text_(std::move(t)) {}
    Kind kind_;
    std::size_t len_;
    std::string text_;
};

// The QUIC transport's reasons why a dial could not start. Every text of
// this file is German: it reaches the user as the message of a failed
// connect or of a session's end.
struct ConnectError {
    enum class Kind {
        EndpointStopping,
        CidsExhausted,
        InvalidServerName,
        InvalidRemoteAddress,
        NoDefaultClientConfig,
        UnsupportedVersion,
    };
    Kind kind;
    std::string detail;  // the server name or the address, where the kind names one
    std::string description() const;
};

// The QUIC transport's reasons why a connection ended.
struct ConnectionError {
    enum class Kind {
        VersionMismatch,     // the peer offers no common QUIC version
        TransportError,      // code = transport error code (0x100 + TLS alert for TLS failures)
        ConnectionClosed,    // the peer closed at transport level
        ApplicationClosed,   // code = the peer application's close code
        Reset,               // stateless reset by the peer
        TimedOut,            // idle timeout
        LocallyClosed,
        CidsExhausted,
    };
    Kind kind;
    std::uint64_t code = 0;
    // The reason phrase: the peer's own for the two closes by the peer, the
    // transport's or TLS's for a local TransportError. Only the close reasons
    // this program itself sends are shown (translated); any other phrase is
    // a stranger's or a library's English and stays out of the text.
    std::string reason;
    std::string description() const;
};

class NetError {
public:
    enum class Kind {
        Socket,
        Tls,
        QuicConfig,
        Connect,
        ConnectionLost,
        NoDeviceCertificate,
        StreamClosed,
        Stream,
        Frame,
        Timeout,
        RelayRejected,
        Rendezvous,
        NoPath,
        Unreachable,
    };

    // The common system errors in German, any other with its number and the
    // system's own text.
    static NetError socket(std::error_code ec) { return {Kind::Socket, os_error_text(ec)}; }
    static NetError socket(std::string os_text) { return {Kind::Socket, std::move(os_text)}; }
    static NetError tls(TlsError e) { return {Kind::Tls, std::move(e)}; }
    static NetError quic_config(std::string text) { return {Kind::QuicConfig, std::move(text)}; }
    static NetError connect(ConnectError e) { return {Kind::Connect, std::move(e)}; }
    static NetError connection_lost(ConnectionError e) { return {Kind::ConnectionLost, std::move(e)}; }
    // A connection that ended before its handshake finished: the same kind,
    // but it never was a connection, so its text does not say it ended.
    static NetError handshake_failed(ConnectionError e) {
        NetError out{Kind::ConnectionLost, std::move(e)};
        out.before_established_ = true;
        return out;
    }
    static NetError no_device_certificate() { return {Kind::NoDeviceCertificate, std::monostate{}}; }
    static NetError stream_closed() { return {Kind::StreamClosed, std::monostate{}}; }
    static NetError stream(std::string text) { return {Kind::Stream, std::move(text)}; }
    static NetError frame(FrameError e) { return {Kind::Frame, std::move(e)}; }
    // `what` is a constant text of the producing code naming what did not answer.
    static NetError timeout(const char* what) { return {Kind::Timeout, std::string(what)}; }
    static NetError relay_rejected(std::string text) { return {Kind::RelayRejected, std::move(text)}; }
    // A Rendezvous error of this program's own making (an unexpected reply,
    // an unresolvable address): it carries no server error code.
    static NetError rendezvous(std::string text) { return {Kind::Rendezvous, std::move(text)}; }
    // A Rendezvous error the server reported: its ErrorCode (as read, 0 to 14)
    // beside the text built from its name and detail (rendezvous_error.h).
    static NetError rendezvous_reported(std::int32_t code, std::string text) {
        NetError e{Kind::Rendezvous, std::move(text)};
        e.server_code_ = code;
        return e;
    }
    static NetError no_path() { return {Kind::NoPath, std::monostate{}}; }
    // `what` (a constant text of the producing code, "Rendezvous-Server")
    // gave no answer at all within the limit: "{what} nicht erreichbar".
    static NetError unreachable(const char* what) { return {Kind::Unreachable, std::string(what)}; }

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }

    // The payload text of Socket, QuicConfig, Stream, Timeout, RelayRejected,
    // Rendezvous and Unreachable; empty for the others.
    const std::string& text() const;
    const TlsError* tls_error() const { return std::get_if<TlsError>(&payload_); }
    const FrameError* frame_error() const { return std::get_if<FrameError>(&payload_); }
    const ConnectError* connect_error() const { return std::get_if<ConnectError>(&payload_); }
    const ConnectionError* connection_error() const { return std::get_if<ConnectionError>(&payload_); }
    // The ErrorCode the rendezvous server reported; none for every error that
    // did not come from a server's error reply. Decisions about a server's
    // refusal go by this code, never by searching the text.
    std::optional<std::int32_t> server_code() const { return server_code_; }
    // A ConnectionLost that came before the handshake finished.
    bool before_established() const { return before_established_; }

    // The German display text.
    std::string message() const;

private:
    static std::string os_error_text(std::error_code ec);
    using Payload = std::variant<std::monostate, std::string, TlsError, FrameError, ConnectError, ConnectionError>;
    NetError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
    Kind kind_;
    Payload payload_;
    std::optional<std::int32_t> server_code_;
    bool before_established_ = false;
};

}  // namespace kestavon::net
