#include "net/base/net_error.h"

#include <fmt/format.h>

namespace kestavon::net {

std::string TlsError::message() const {
    switch (kind_) {
        case Kind::Certificate: return fmt::format("Zertifikat konnte nicht erzeugt werden: {}", text_);
        case Kind::Config: return fmt::format("TLS-Konfiguration ungültig: {}", text_);
        case Kind::Key: return fmt::format("Schlüssel ungültig: {}", key_.message());
        case Kind::PeerCertificate: return "Zertifikat der Gegenstelle nicht lesbar";
    }
    return {};
}

std::string FrameError::message() const {
    switch (kind_) {
        case Kind::TooLarge: return fmt::format("Rahmen zu groß: {} Byte (Maximum {})", len_, MAX_FRAME_LEN);
        case Kind::Invalid: return fmt::format("Nachricht ungültig: {}", text_);
    }
    return {};
}

std::string ConnectError::description() const {
    switch (kind) {
        case Kind::EndpointStopping: return "endpoint stopping";
        case Kind::CidsExhausted: return "CIDs exhausted";
        case Kind::InvalidServerName: return fmt::format("invalid server name: {}", detail);
        case Kind::InvalidRemoteAddress: return fmt::format("invalid remote address: {}", detail);
        case Kind::NoDefaultClientConfig: return "no default client config";
        case Kind::UnsupportedVersion: return "unsupported QUIC version";
    }
    return {};
}

std::string ConnectionError::description() const {
    switch (kind) {
        case Kind::VersionMismatch: return "peer doesn't implement any supported version";
        case Kind::TransportError:
            return reason.empty() ? fmt::format("transport error: code {:#x}", code)
                                  : fmt::format("transport error: code {:#x}: {}", code, reason);
        case Kind::ConnectionClosed:
            return reason.empty() ? fmt::format("closed by peer: code {:#x}", code)
                                  : fmt::format("closed by peer: code {:#x}: {}", code, reason);
        case Kind::ApplicationClosed:
            return reason.empty() ? fmt::format("closed by peer: {}", code)
                                  : fmt::format("closed by peer: {} ({})", code, reason);
        case Kind::Reset: return "reset by peer";
        case Kind::TimedOut: return "timed out";
        case Kind::LocallyClosed: return "closed";
        case Kind::CidsExhausted: return "CIDs exhausted";
    }
    return {};
}

const std::string& NetError::text() const {
    static const std::string empty;
    if (auto s = std::get_if<std::string>(&payload_)) return *s;
    return empty;
}

std::string NetError::message() const {
    switch (kind_) {
        case Kind::Socket: return fmt::format("Socket: {}", text());
        case Kind::Tls: return fmt::format("TLS: {}", tls_error()->message());
        case Kind::QuicConfig: return fmt::format("QUIC-Konfiguration: {}", text());
        case Kind::Connect:
            return fmt::format("Verbindungsaufbau fehlgeschlagen: {}", connect_error()->description());
        case Kind::ConnectionLost:
            return fmt::format("Verbindung beendet: {}", connection_error()->description());
        case Kind::NoDeviceCertificate: return "Gegenstelle hat kein gültiges Gerätezertifikat vorgelegt";
        case Kind::StreamClosed: return "Stream geschlossen";
        case Kind::Stream: return fmt::format("Stream-Fehler: {}", text());
        case Kind::Frame: return frame_error()->message();
        case Kind::Timeout: return fmt::format("Zeitüberschreitung: {}", text());
        case Kind::RelayRejected: return fmt::format("Relay hat die Anmeldung abgelehnt: {}", text());
        case Kind::Rendezvous: return fmt::format("Rendezvous: {}", text());
        case Kind::NoPath: return "Kein Pfad zum Gerät gefunden (LAN, direkt und Relay fehlgeschlagen)";
    }
    return {};
}

}  // namespace kestavon::net
